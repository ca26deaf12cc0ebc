#include "ui/loading_window.h"

#include "app/state.h"

#include <commctrl.h>

#include <cstdint>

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
    ShowWindow(loading_window, SW_SHOW);
    UpdateWindow(loading_window);
}

void close_loading_window()
{
    if (loading_window)
        DestroyWindow(loading_window);
    loading_window = progress_bar = status_label = nullptr;
}

void set_progress(const std::string& text, float fraction)
{
    if (status_label)
        SetWindowTextA(status_label, text.c_str());
    if (progress_bar) {
        // Multiplied in single precision and truncated: 0.0099 shows 0.
        float percent = fraction * 100.0f;
        std::int32_t position = static_cast<std::int32_t>(percent);
        SendMessageA(progress_bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
}
