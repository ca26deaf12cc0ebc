// Puts the launcher's icon on the game's top-level windows while they
// appear: at most 20 stampings, within 8.001 s, and no longer than the
// game runs.
#pragma once

#include <windows.h>

#include <cstdint>

// When the watch began (steady_ns), and how many times it has stamped.
extern std::int64_t watch_start;
extern std::int32_t icon_stamps;

// Returns when the watch is over, at once when `process` (the game's
// handle; null for none) has ended; process id 0 stamps nothing.
void watch_game_windows(DWORD process_id, HANDLE process);

// Whether a window visited at `now` (steady_ns) still lies within the time
// limit that began at watch_start.
bool within_time_limit(std::int64_t now);

// The EnumWindows callback of one pass; the parameter is the process id.
BOOL CALLBACK stamp_icon_proc(HWND window, LPARAM parameter);
