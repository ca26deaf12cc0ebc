// First stage of an installation: clears what an earlier attempt left, then
// turns the built-in archive into the temporary file the unpacking reads.
#pragma once

#include <fstream>

// On return temp_path holds the archive (unless writing it failed, which is
// not reported here), the stream has no file open and data_dir exists: empty,
// or as it was when the launcher updates in place.
void spill_payload(std::ofstream& install_stream);
