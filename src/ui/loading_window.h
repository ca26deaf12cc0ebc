// The window a first start shows while it installs: a line of text over a
// progress bar, made of system classes alone. It has no window procedure of
// its own and nobody pumps its messages; it changes only when called.
#pragma once

#include <windows.h>

#include <string>

// Makes and shows the window, storing the three handles in the shared state
// as the system returned them, null included.
void create_loading_window(HINSTANCE instance, const std::string& title, const std::string& text);

// Shows `text` in the label and moves the bar to fraction × 100, truncated.
// Either part is skipped while its handle is null.
void set_progress(const std::string& text, float fraction);
