// The loading window as the system sees it: its three windows, what
// set_progress sends them, and a picture of it as a player sees it.
#include "ui/loading_window.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string class_of(HWND window)
{
    char name[64] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string text_of(HWND window)
{
    char text[256] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// A child's place and size in its parent's client area.
RECT placement(HWND child)
{
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int position_of(HWND bar)
{
    return static_cast<int>(SendMessageA(bar, PBM_GETPOS, 0, 0));
}

class LoadingWindow : public testing::Test {
protected:
    void TearDown() override
    {
        if (loading_window)
            DestroyWindow(loading_window);
        loading_window = progress_bar = status_label = nullptr;
    }
};

TEST_F(LoadingWindow, ThreeWindowsOfSystemClassesInTheirPlaces)
{
    // Any module will do for the top-level window; the children always
    // get the program's own.
    HINSTANCE other = GetModuleHandleA("kernel32.dll");
    create_loading_window(other, "", "Loading...");
    ASSERT_NE(loading_window, nullptr);
    ASSERT_NE(progress_bar, nullptr) << "the progress class is not registered";
    ASSERT_NE(status_label, nullptr);

    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, class_of(loading_window).c_str(), -1, "STATIC", -1),
              CSTR_EQUAL)
        << class_of(loading_window);
    EXPECT_EQ(text_of(loading_window), "");
    LONG style = GetWindowLongA(loading_window, GWL_STYLE);
    EXPECT_TRUE(style & WS_BORDER);
    EXPECT_TRUE(style & WS_VISIBLE) << "not shown";
    EXPECT_FALSE(style & (WS_CHILD | WS_POPUP | WS_SYSMENU | WS_THICKFRAME));
    EXPECT_EQ(GetWindowLongA(loading_window, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    RECT frame;
    GetWindowRect(loading_window, &frame);
    EXPECT_EQ(frame.right - frame.left, 420);
    EXPECT_EQ(frame.bottom - frame.top, 120);
    EXPECT_EQ(GetWindow(loading_window, GW_OWNER), nullptr);
    EXPECT_EQ(reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(loading_window, GWLP_HINSTANCE)), other);

    struct child_case {
        HWND window;
        const char* class_name;
        const char* text;
        RECT place;
    };
    for (const child_case& c : {child_case{progress_bar, "msctls_progress32", "", {20, 40, 380, 60}},
                                child_case{status_label, "Static", "Loading...", {20, 20, 280, 40}}}) {
        SCOPED_TRACE(c.class_name);
        EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, class_of(c.window).c_str(), -1, c.class_name, -1),
                  CSTR_EQUAL);
        EXPECT_EQ(text_of(c.window), c.text);
        EXPECT_EQ(GetWindowLongA(c.window, GWL_STYLE), static_cast<LONG>(WS_CHILD | WS_VISIBLE));
        EXPECT_EQ(GetWindowLongA(c.window, GWL_EXSTYLE), 0);
        EXPECT_EQ(GetParent(c.window), loading_window);
        EXPECT_EQ(reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(c.window, GWLP_HINSTANCE)), GetModuleHandleA(nullptr));
        RECT r = placement(c.window);
        EXPECT_EQ(r.left, c.place.left);
        EXPECT_EQ(r.top, c.place.top);
        EXPECT_EQ(r.right, c.place.right);
        EXPECT_EQ(r.bottom, c.place.bottom);
    }
    EXPECT_EQ(position_of(progress_bar), 0);
}

TEST_F(LoadingWindow, SetProgressShowsTheTextAndTheTruncatedPercentage)
{
    create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
    ASSERT_NE(progress_bar, nullptr);
    struct {
        float fraction;
        int position;
    } cases[] = {{0.5f, 50}, {0.0f, 0}, {0.9999f, 99}, {0.0099f, 0}, {2111.0f / 2112.0f, 99}, {0.42f, 42}};
    int step = 0;
    for (const auto& c : cases) {
        std::string text = "step " + std::to_string(++step);
        Sleep(20);  // the bar moves at once when it has not moved for 1/60 s
        set_progress(text, c.fraction);
        EXPECT_EQ(position_of(progress_bar), c.position) << c.fraction;
        EXPECT_EQ(text_of(status_label), text);
    }
}

TEST_F(LoadingWindow, SetProgressSkipsEachNullHandle)
{
    create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
    HWND bar = progress_bar, label = status_label;
    ASSERT_NE(bar, nullptr);

    progress_bar = nullptr;
    set_progress("label only", 0.5f);
    EXPECT_EQ(text_of(label), "label only");
    EXPECT_EQ(position_of(bar), 0);

    progress_bar = bar;
    status_label = nullptr;
    Sleep(20);
    set_progress("bar only", 0.25f);
    EXPECT_EQ(text_of(label), "label only");
    EXPECT_EQ(position_of(bar), 25);

    progress_bar = nullptr;
    Sleep(20);
    set_progress("neither", 0.75f);
    EXPECT_EQ(text_of(label), "label only");
    EXPECT_EQ(position_of(bar), 25);
}

// What reaches the label and the bar, and the messages the window gets.
int label_texts, bar_moves;
std::vector<UINT> window_messages;
WNDPROC label_procedure, bar_procedure, window_procedure;

LRESULT CALLBACK count_texts(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    label_texts += message == WM_SETTEXT;
    return CallWindowProcA(label_procedure, window, message, wp, lp);
}

LRESULT CALLBACK count_moves(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    bar_moves += message == PBM_SETPOS;
    return CallWindowProcA(bar_procedure, window, message, wp, lp);
}

LRESULT CALLBACK note_messages(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    window_messages.push_back(message);
    return CallWindowProcA(window_procedure, window, message, wp, lp);
}

WNDPROC hook(HWND window, WNDPROC procedure)
{
    return reinterpret_cast<WNDPROC>(SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure)));
}

// A call per entry of a big game costs only what the player can see: the
// label never hears its own text again, the bar moves at most 60 times a
// second, and where it was held back it catches up.
TEST_F(LoadingWindow, OnlyWhatChangesIsSentAndTheBarAtMost60TimesASecond)
{
    create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
    label_texts = bar_moves = 0;
    label_procedure = hook(status_label, count_texts);
    bar_procedure = hook(progress_bar, count_moves);
    ULONGLONG started = GetTickCount64();
    for (int i = 0; i < 20000; ++i) {
        set_progress("Loading...", static_cast<float>(i) / 20000.0f);
        if (i % 1000 == 0)
            Sleep(5);  // some 100 ms in all, as entries take their time
    }
    double seconds = (GetTickCount64() - started) / 1000.0;
    EXPECT_EQ(label_texts, 0);
    EXPECT_GE(bar_moves, 2);
    EXPECT_LE(bar_moves, seconds * 60 + 2) << "in " << seconds << " s";
    Sleep(60);
    answer_window_messages();
    EXPECT_EQ(position_of(progress_bar), 99) << "the last call is not shown";

    set_progress("Checking...", 0.99f);
    EXPECT_EQ(label_texts, 1);
    EXPECT_EQ(text_of(status_label), "Checking...");
}

// The window's messages are handled once 50 ms have passed since the last
// time, and a request to close it, however it comes, is refused: the
// installation goes on under it.
TEST_F(LoadingWindow, MessagesAreAnsweredEvery50MsAndClosingIsRefused)
{
    create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
    window_messages.clear();
    window_procedure = hook(loading_window, note_messages);
    Sleep(60);
    answer_window_messages();
    PostMessageA(loading_window, WM_APP, 0, 0);
    answer_window_messages();
    EXPECT_EQ(std::count(window_messages.begin(), window_messages.end(), WM_APP), 0) << "answered too soon";
    Sleep(60);
    answer_window_messages();
    EXPECT_EQ(std::count(window_messages.begin(), window_messages.end(), WM_APP), 1);

    PostMessageA(loading_window, WM_SYSKEYDOWN, VK_F4, 1 << 29);  // Alt+F4
    PostMessageA(loading_window, WM_SYSCOMMAND, SC_CLOSE, 0);     // the taskbar
    Sleep(60);
    answer_window_messages();
    SendMessageA(loading_window, WM_CLOSE, 0, 0);
    EXPECT_GE(std::count(window_messages.begin(), window_messages.end(), WM_CLOSE), 2);
    EXPECT_TRUE(IsWindow(loading_window)) << "the window was closed";
    EXPECT_TRUE(IsWindowVisible(loading_window));
}

// The system's move loop that a press on the caption asks for, taken
// down instead of run: a loop started from a test follows the mouse of the
// display that every test shares.
WPARAM move_asked;
LRESULT CALLBACK note_move(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    if (message == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_MOVE) {
        move_asked = wp;
        return 0;
    }
    return CallWindowProcA(window_procedure, window, message, wp, lp);
}

// Every point of the window is its caption, and a press anywhere on it
// starts the system's move loop: the player drags it from anywhere.
TEST_F(LoadingWindow, CanBeDraggedFromAnyPoint)
{
    create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
    RECT frame;
    GetWindowRect(loading_window, &frame);
    for (POINT at : {POINT{frame.left + 5, frame.top + 5}, POINT{(frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2},
                     POINT{frame.right - 5, frame.bottom - 5}})
        EXPECT_EQ(SendMessageA(loading_window, WM_NCHITTEST, 0, MAKELPARAM(at.x, at.y)), HTCAPTION) << at.x << "," << at.y;

    move_asked = 0;
    window_procedure = hook(loading_window, note_move);
    POINT middle{(frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2};
    SendMessageA(loading_window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(middle.x, middle.y));
    EXPECT_EQ(move_asked, static_cast<WPARAM>(SC_MOVE | HTCAPTION));
    EXPECT_TRUE(IsWindowVisible(loading_window));
}

// An RGB image as a PNG file: one IDAT, no filtering.
void write_png(const std::filesystem::path& file, int width, int height, const std::vector<unsigned char>& rgb)
{
    std::vector<unsigned char> rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
    }
    uLongf packed_size = compressBound(rows.size());
    std::vector<unsigned char> packed(packed_size);
    compress2(packed.data(), &packed_size, rows.data(), rows.size(), 9);
    packed.resize(packed_size);

    FILE* out = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(out, nullptr) << file;
    auto chunk = [out](const char* type, const std::vector<unsigned char>& data) {
        unsigned char head[8] = {static_cast<unsigned char>(data.size() >> 24), static_cast<unsigned char>(data.size() >> 16),
                                 static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size()),
                                 static_cast<unsigned char>(type[0]), static_cast<unsigned char>(type[1]),
                                 static_cast<unsigned char>(type[2]), static_cast<unsigned char>(type[3])};
        uLong crc = crc32(0, head + 4, 4);
        if (!data.empty())  // a null buffer would restart the CRC
            crc = crc32(crc, data.data(), data.size());
        unsigned char tail[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                 static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
        fwrite(head, 1, 8, out);
        fwrite(data.data(), 1, data.size(), out);
        fwrite(tail, 1, 4, out);
    };
    fwrite("\x89PNG\r\n\x1a\n", 1, 8, out);
    std::vector<unsigned char> header = {0, 0, static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                         0, 0, static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                         8, 2, 0, 0, 0};
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
    fclose(out);
}

// What a window painted, frame included, as rows of RGB from the top. Read
// from its own surface: other programs' windows over it on the screen do
// not show.
std::vector<unsigned char> window_pixels(HWND window)
{
    RECT r;
    GetWindowRect(window, &r);
    int width = r.right - r.left, height = r.bottom - r.top;
    HDC own = GetWindowDC(window);
    HDC memory = CreateCompatibleDC(own);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(own, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, own, 0, 0, SRCCOPY);
    GdiFlush();
    int stride = (width * 3 + 3) & ~3;
    std::vector<unsigned char> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* bgr = static_cast<unsigned char*>(bits) + y * stride + x * 3;
            rgb.insert(rgb.end(), {bgr[2], bgr[1], bgr[0]});
        }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, own);
    return rgb;
}

// A black window above all others over `area`, shown without taking the
// focus, as another program's window may come over the loading window.
struct cover_window {
    HWND handle;
    explicit cover_window(const RECT& area)
    {
        static const ATOM cover_class = [] {
            WNDCLASSA c{};
            c.lpfnWndProc = DefWindowProcA;
            c.hInstance = GetModuleHandleA(nullptr);
            c.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
            c.lpszClassName = "loading window cover";
            return RegisterClassA(&c);
        }();
        handle = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, MAKEINTATOM(cover_class), "", WS_POPUP,
                                 area.left - 10, area.top - 10, area.right - area.left + 20,
                                 area.bottom - area.top + 20, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        ShowWindow(handle, SW_SHOWNOACTIVATE);
        UpdateWindow(handle);
    }
    ~cover_window() { DestroyWindow(handle); }
    cover_window(const cover_window&) = delete;
    cover_window& operator=(const cover_window&) = delete;
};

bool is_above(HWND upper, HWND lower)
{
    for (HWND w = GetWindow(upper, GW_HWNDNEXT); w; w = GetWindow(w, GW_HWNDNEXT))
        if (w == lower)
            return true;
    return false;
}

// As an installation leaves it 42 % of the way.
TEST_F(LoadingWindow, PictureShowsTheBarWhereTheInstallationIs)
{
    create_loading_window(GetModuleHandleA(nullptr), "", "Loading...");
    set_progress("Loading...", 0);
    for (int i = 0; i < 42; ++i)
        set_progress("Loading...", static_cast<float>(i) / 100.0f + 0.01f);
    Sleep(60);
    answer_window_messages();
    ASSERT_EQ(position_of(progress_bar), 42);

    // The picture must not depend on what else is on the screen (tests run
    // side by side on one display): it is taken under a window of our own.
    RECT r;
    GetWindowRect(loading_window, &r);
    cover_window cover(r);
    RECT covered;
    GetWindowRect(cover.handle, &covered);
    ASSERT_TRUE(IsWindowVisible(cover.handle));
    ASSERT_TRUE(is_above(cover.handle, loading_window));
    ASSERT_TRUE(covered.left < r.left && covered.top < r.top && covered.right > r.right && covered.bottom > r.bottom);
    std::vector<unsigned char> rgb = window_pixels(loading_window);
    std::filesystem::create_directories(PICTURES_DIR);
    write_png(std::filesystem::path(PICTURES_DIR) / L"loading-window.png", r.right - r.left, r.bottom - r.top, rgb);

    // The bar's middle row in window coordinates: filled up to 42 % of its
    // inside, empty after.
    RECT bar;
    GetWindowRect(progress_bar, &bar);
    COLORREF fill = GetSysColor(COLOR_HIGHLIGHT);
    int width = r.right - r.left, row = (bar.top + bar.bottom) / 2 - r.top;
    int filled = 0, beyond = 0, end = bar.left - r.left + 360 * 42 / 100;
    for (int x = bar.left - r.left + 2; x < bar.right - r.left - 2; ++x) {
        const unsigned char* p = &rgb[(row * width + x) * 3];
        if (RGB(p[0], p[1], p[2]) != fill)
            continue;
        if (x < end - 2)
            ++filled;
        else if (x > end + 2)
            ++beyond;
    }
    EXPECT_GT(filled, 360 * 42 / 100 / 2) << "the bar shows no progress";
    EXPECT_EQ(beyond, 0) << "the bar shows more than it was set to";
}

}  // namespace

namespace {

// A packager's title names the window in its caption, and only there: the
// window's own face, above the label, stays empty.
TEST_F(LoadingWindow, TitleShowsInTheCaptionOnly)
{
    create_loading_window(GetModuleHandleA(nullptr), "Marsh Deluxe", "Loading...");
    EXPECT_EQ(text_of(loading_window), "Marsh Deluxe");

    RECT window, client;
    GetWindowRect(loading_window, &window);
    GetClientRect(loading_window, &client);
    POINT origin{0, 0};
    ClientToScreen(loading_window, &origin);
    std::vector<unsigned char> rgb = window_pixels(loading_window);
    int width = window.right - window.left;
    int left = origin.x - window.left, top = origin.y - window.top;
    // Above the label, which stands 20 pixels down the client area.
    const unsigned char* background = &rgb[(top * width + left) * 3];
    int marked = 0;
    for (int y = top; y < top + 18; ++y)
        for (int x = left; x < left + client.right; ++x)
            marked += std::memcmp(&rgb[(y * width + x) * 3], background, 3) != 0;
    EXPECT_EQ(marked, 0) << "the title is drawn inside the window too";
}

}  // namespace
