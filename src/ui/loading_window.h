// The window a first start shows while it installs: a line of text over a
// progress bar, made of system classes alone. It has no window procedure of
// its own and nobody pumps its messages; it changes only when called.
#pragma once

#include <windows.h>

#include <string>

// Makes and shows the window, storing the three handles in the shared state
// as the system returned them, null included.
void create_loading_window(HINSTANCE instance, const std::string& title, const std::string& text);

// Destroys the window, if there is one, and clears the three handles.
void close_loading_window();

// The window shown from construction to close() or destruction, whichever
// comes first: a failure that leaves the installation takes it down before
// the failure is shown.
struct shown_loading_window {
    shown_loading_window(HINSTANCE instance, const std::string& title, const std::string& text)
    {
        create_loading_window(instance, title, text);
    }
    ~shown_loading_window() { close(); }
    void close() { close_loading_window(); }
    shown_loading_window(const shown_loading_window&) = delete;
    shown_loading_window& operator=(const shown_loading_window&) = delete;
};

// Shows `text` in the label and moves the bar to fraction × 100, truncated.
// Either part is skipped while its handle is null.
void set_progress(const std::string& text, float fraction);
