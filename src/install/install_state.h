// What the install directory holds already, against the archive being
// unpacked: the last complete installation's record, and the view of the
// directory (install_view.h) that the checks and the extraction fill.
#pragma once

#include "app/fs.h"
#include "install/install_record.h"
#include "install/install_view.h"

#include <map>
#include <string>
#include <vector>

// What the last complete installation wrote, from its record: its files,
// and their figures by name folded; and whether the install directory
// holds nothing at all, as on a first start.
struct last_install {
    std::vector<recorded_file> files;
    std::map<std::wstring, file_figures> owned;
    bool empty;
};
// Looks at the install directory only when the record names nothing.
last_install read_last_install(std::vector<recorded_file> recorded);
