// State shared by the start-up sequence, the loading window and the game
// launch. Zero at start, never reset; only the launcher's one thread uses it.
#pragma once

#include <windows.h>

#include <cstdint>

extern HINSTANCE launcher_instance;
extern HWND loading_window;
extern HWND progress_bar;
extern HWND status_label;
extern std::int64_t watch_start;  // nanoseconds of the steady clock
extern std::int32_t icon_stamps;
