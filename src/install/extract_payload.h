// The second stage of an installation: unpacks the archive at temp_path
// into data_dir, entry by entry in archive order, moving the loading
// window's bar after each; then destroys the window and deletes temp_path.
// When the launcher updates in place, files that already hold their entry
// are left as they are, the others are replaced whole, the last install's
// files that the archive no longer holds are removed, and the install
// record is written last.
// Raises exce with a fixed message when the archive or an output file fails,
// or passes on a file-system error.
#pragma once

#include <fstream>

void extract_payload(std::ofstream& install_stream);
