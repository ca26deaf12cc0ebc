// Whether the archive built into the launcher can be installed here, told
// before anything on disk is touched: a launcher damaged on its way to the
// player, an archive whose names Windows would take for one file, or a
// disk without room for the game says so, instead of leaving a broken game.
#pragma once

#include "install/install_state.h"
#include "install/payload.h"

#include <cstdint>

// Raises exce when the game's executable is in use by a running program:
// an update or a repair would leave the running game's folder half old,
// half new.
void check_game_closed();

// Raises exce when the archive's bytes do not have the CRC-32 the build
// recorded.
void check_payload(archive_bytes archive, std::uint32_t crc32);

// Raises exce "invalid entry name" when two entries would be one file or
// folder on Windows (names equal without regard to case, a file and a
// folder of one name, the same name twice), or an entry takes a name the
// launcher writes for itself ("~<tag>_...", the game's "<exe>.partial").
void check_entry_names(archive_bytes archive);

// Raises exce when the working folder's volume has less room than the
// installation needs: the temporary archive and every file that is not on
// disk already at its size, as the listings of the install's folders show
// them (listed into `on_disk`).
void check_room(archive_bytes archive, folder_listings& on_disk);
