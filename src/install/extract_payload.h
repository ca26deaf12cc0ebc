// The second stage of an installation: unpacks the archive at temp_path
// into data_dir, entry by entry in archive order, reporting each as
// unpacked (progress.h). Each entry is planned from what the install
// directory holds (entry_plan.h), its way cleared, and it is written where
// the plan says, in its place or beside it, and renamed over its place
// once whole and checked. The game's executable appears last.
// Raises exce with a fixed message when the archive or an output file fails,
// or passes on a file-system error.
#pragma once

#include "install/install_record.h"
#include "install/install_state.h"
#include "install/install_view.h"

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

// What the archive holds: its files as the record lists them, and the
// folded names of its files and folders.
struct unpacked_archive {
    std::vector<recorded_file> files;
    std::set<std::wstring> kept;
};

// `view` is what the checks before saw of the install directory.
unpacked_archive extract_payload(std::ofstream& install_stream, const last_install& last, install_view& view);
