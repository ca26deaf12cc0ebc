#include "ui/loading_window.h"

#include "app/steady_clock.h"

#include <commctrl.h>

#include <cstdint>

HWND loading_window;
HWND progress_bar;
HWND status_label;

namespace {

constexpr std::int64_t ANSWER_EVERY_NS = 50000000;
constexpr std::int64_t MOVE_EVERY_NS = 1000000000 / 60;

// What the window shows, and what the bar should show.
std::string shown_text;
std::int32_t shown_position, wanted_position;
std::int64_t moved_at, answered_at;
WNDPROC system_procedure;

// The system's own procedure for everything but a request to close, and
// the hit test: a top-level static control answers "transparent" to every
// point of it, so nothing could drag it; every point is its caption. A
// press there starts the system's move loop at once: the default handling
// starts it only in an active window, and under Wine without a window
// manager the window is never made active.
LRESULT CALLBACK loading_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_CLOSE)
        return 0;
    if (message == WM_NCHITTEST)
        return HTCAPTION;
    if (message == WM_NCLBUTTONDOWN && wparam == HTCAPTION) {
        SendMessageA(window, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lparam);
        return 0;
    }
    return CallWindowProcA(system_procedure, window, message, wparam, lparam);
}

void move_bar(std::int64_t now)
{
    if (!progress_bar || wanted_position == shown_position)
        return;
    SendMessageA(progress_bar, PBM_SETPOS, static_cast<WPARAM>(wanted_position), 0);
    shown_position = wanted_position;
    moved_at = now;
}

}  // namespace

void create_loading_window(HINSTANCE instance, const std::string& title, const std::string& text)
{
    // The progress class lives in the common controls, which register it
    // only once initialised; without this the bar would be missing.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    // A top-level window always gets a caption, which shows the title; as
    // an icon control (with no icon of that name) the window does not draw
    // the title again on its face, as a text control would.
    loading_window = CreateWindowExA(0, "STATIC", title.c_str(), WS_BORDER | SS_ICON, CW_USEDEFAULT, CW_USEDEFAULT,
                                     420, 120, nullptr, nullptr, instance, nullptr);
    progress_bar = CreateWindowExA(0, PROGRESS_CLASSA, nullptr, WS_CHILD | WS_VISIBLE, 20, 40, 360, 20, loading_window,
                                   nullptr, GetModuleHandleA(nullptr), nullptr);
    status_label = CreateWindowExA(0, "STATIC", text.c_str(), WS_CHILD | WS_VISIBLE, 20, 20, 260, 20, loading_window,
                                   nullptr, GetModuleHandleA(nullptr), nullptr);
    // Alt+F4 and the taskbar ask the window to close: it stays until the
    // installation is over.
    if (loading_window)
        system_procedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(loading_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(loading_window_procedure)));
    shown_text = text;
    shown_position = wanted_position = 0;
    ShowWindow(loading_window, SW_SHOW);
    UpdateWindow(loading_window);
    moved_at = answered_at = steady_ns();
}

void close_loading_window()
{
    move_bar(0);
    if (loading_window)
        DestroyWindow(loading_window);
    loading_window = progress_bar = status_label = nullptr;
}

void show_status(const std::string& text)
{
    if (status_label && text != shown_text) {
        SetWindowTextA(status_label, text.c_str());
        shown_text = text;
    }
}

void set_progress(const std::string& text, float fraction)
{
    show_status(text);
    // Multiplied in single precision and truncated: 0.0099 shows 0.
    float percent = fraction * 100.0f;
    wanted_position = static_cast<std::int32_t>(percent);
    std::int64_t now = steady_ns();
    if (now - moved_at >= MOVE_EVERY_NS)
        move_bar(now);
    answer_window_messages();
}

void answer_window_messages()
{
    if (!loading_window)
        return;
    std::int64_t now = steady_ns();
    if (now - answered_at < ANSWER_EVERY_NS)
        return;
    move_bar(now);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    answered_at = steady_ns();
}
