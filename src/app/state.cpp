#include "app/state.h"

HINSTANCE launcher_instance;
HWND loading_window;
HWND progress_bar;
HWND status_label;
std::int64_t watch_start;
std::int32_t icon_stamps;
