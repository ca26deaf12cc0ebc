// The second stage of an installation: unpacks the archive at temp_path
// into data_dir, entry by entry in archive order, reporting each as
// unpacked (progress.h). What is on disk already decides, entry by entry
// (install_state.h): a file that holds its entry is left as it is, a
// missing one is written in place, one that differs is written beside its
// place and renamed over it once whole and checked. The game's executable
// appears last.
// Raises exce with a fixed message when the archive or an output file fails,
// or passes on a file-system error.
#pragma once

#include "install/install_record.h"
#include "install/install_state.h"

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

unpacked_archive extract_payload(std::ofstream& install_stream, const last_install& last);
