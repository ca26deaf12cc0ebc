// An installation from start to end, the same for a first start, a repair
// and an update: the loading window, the checks, the spill, the
// extraction, the clean-up and, when the launcher updates in place, the
// record. Raises what its stages raise, with the window closed.
#pragma once

// With `read_every_file`, no file is taken for the last installation's
// unread, at the size and time the record stored: each is read and checked
// (a game executable that Windows would not start stood there so).
void install_game(bool read_every_file);

// Removes a temporary archive that an earlier installation left because
// another program held it to the end: one delete call, its result ignored.
void remove_left_temporary_archive();
