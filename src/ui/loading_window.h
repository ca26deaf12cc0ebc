// The window a first start shows while it installs: a line of text over a
// progress bar, made of system classes alone. The installation answers its
// messages as it goes (answer_window_messages), so that it repaints, moves
// and never looks hung; a request to close it is refused, as the
// installation cannot stop half way.
#pragma once

#include <windows.h>

#include <string>

// The window and its two controls while it is up, null otherwise (or where
// the system made none). Only the launcher's one thread uses them.
extern HWND loading_window;
extern HWND progress_bar;
extern HWND status_label;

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
// Either part is skipped while its handle is null. Only what changes is
// sent, the bar at most 60 times a second: a position held back is shown
// by the next call that may move it, by answer_window_messages or before
// the window closes.
void set_progress(const std::string& text, float fraction);

// Shows `text` in the label, when it is not shown already; the bar stays.
void show_status(const std::string& text);

// Handles the window's pending messages once 50 ms have passed since it was
// last done; cheap to call more often. Long work calls it between pieces.
void answer_window_messages();
