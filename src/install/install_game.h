// An installation from start to end, the same for a first start, a repair
// and an update: the loading window, the archive's check, the spill, the
// extraction, the clean-up and, when the launcher updates in place, the
// record. Raises what its stages raise, with the window closed.
#pragma once

void install_game();
