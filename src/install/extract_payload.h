// The second stage of an installation: unpacks the archive at temp_path
// into data_dir, entry by entry in archive order, moving the loading
// window's bar after each; then destroys the window and deletes temp_path.
// Raises exce with a fixed message when the archive or an output file fails,
// or passes on a file-system error.
#pragma once

#include <fstream>

void extract_payload(std::ofstream& install_stream);
