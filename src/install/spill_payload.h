// First stage of an installation: turns the built-in archive into the
// temporary file the unpacking reads, over any that an earlier attempt left.
#pragma once

#include <fstream>

// On return temp_path holds the archive (unless writing it failed, which is
// not reported here), the stream has no file open and data_dir exists, with
// whatever it held before. A working directory that refuses the launcher's
// files raises the failure to make data_dir, or else "could not open
// destination file" with what the player can do about it.
void spill_payload(std::ofstream& install_stream);
