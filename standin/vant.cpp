// vant.exe: a stand-in for the game.
//
// It acts like a small game started by the launcher: one window titled after
// the episode, showing the map file it was given.  Environment variables it
// inherits from the launcher change how many windows it makes, when, and how
// it ends, and it can write down what it was given and what it did in a
// record file, one line at a time, so a test can follow it while it runs:
// its whole command line, each argument, its working directory.
//
//   VANT_RECORD=<path>   append records to this file (UTF-8, "\n" line ends)
//   VANT_WINDOWS=<n>     visible top-level windows (default 1)
//   VANT_HIDDEN=<m>      hidden top-level windows in addition (default 0)
//   VANT_LATE_MS=<t>     make the windows only after t ms
//   VANT_HANG=1          one more window, on a thread that stops answering
//   VANT_EXIT=1          record what was given, then quit without a window
//   VANT_QUIT_MS=<t>     end the process by itself t ms after start
//   VANT_DATA=<path>     open this file by its relative name, as games open
//                        their data, and record whether it could

#include <windows.h>
#include <shellapi.h>
#include <imm.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

static const wchar_t window_class[] = L"VantGameWindow";

static HINSTANCE game_instance;
static std::wstring record_file;          // empty: record nothing
static std::wstring episode = L"vant";    // title of the first window
static std::vector<std::wstring> map_lines;  // what every window shows
static int visible_count = 1;
static int hidden_count = 0;
static bool hang = false;
static int open_windows = 0;              // of the main thread, still open

static std::string utf8(const std::wstring &s)
{
    if (s.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), (int)s.size(), &out[0], n, nullptr, nullptr);
    return out;
}

static std::wstring widen(const std::string &s)
{
    if (s.empty())
        return {};
    // Maps are meant to be UTF-8, but an old one saved in the local code page
    // should still show up rather than vanish.
    UINT cp = CP_UTF8;
    int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s.data(), (int)s.size(), nullptr, 0);
    if (n == 0) {
        cp = CP_ACP;
        n = MultiByteToWideChar(cp, 0, s.data(), (int)s.size(), nullptr, 0);
    }
    std::wstring out(n, L'\0');
    MultiByteToWideChar(cp, 0, s.data(), (int)s.size(), &out[0], n);
    return out;
}

static std::wstring env(const wchar_t *name)
{
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0)
        return {};
    std::wstring s(n, L'\0');
    n = GetEnvironmentVariableW(name, &s[0], n);
    s.resize(n);
    return s;
}

// A number from the environment, or the default if it is absent or not one.
static long env_number(const wchar_t *name, long fallback)
{
    std::wstring s = env(name);
    if (s.empty())
        return fallback;
    wchar_t *end = nullptr;
    long n = wcstol(s.c_str(), &end, 10);
    if (*end != L'\0' || n < 0)
        return fallback;
    return n;
}

static std::string hex(const void *p)
{
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)(ULONG_PTR)p);
    return buf;
}

// Append one line and close the file again, so whoever watches the record
// sees every line as soon as it is written.  Both threads write here.
static void record(const std::string &line)
{
    static std::mutex lock;
    if (record_file.empty())
        return;
    std::lock_guard<std::mutex> hold(lock);
    std::string text = line + "\n";
    for (int tries = 0; tries < 100; ++tries) {
        HANDLE f = CreateFileW(record_file.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD done;
            WriteFile(f, text.data(), (DWORD)text.size(), &done, nullptr);
            CloseHandle(f);
            return;
        }
        // A reader that opened the file without sharing it keeps us out for
        // a moment only; anything else will not get better by waiting.
        if (GetLastError() != ERROR_SHARING_VIOLATION)
            return;
        Sleep(10);
    }
}

// Read the map into the lines the windows show.  Returns whether it could.
static bool load_map(const std::wstring &path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::string data;
    char buf[65536];
    DWORD got = 0;
    bool ok = true;
    // A map is a page of text; a megabyte is plenty to fill any window.
    while (data.size() < (1u << 20)) {
        if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        data.append(buf, got);
    }
    CloseHandle(f);
    if (!ok)
        return false;

    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
        data.erase(0, 3);
    std::wstring text = widen(data);
    size_t start = 0;
    while (start < text.size() && map_lines.size() < 500) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        map_lines.push_back(line);
        start = end + 1;
    }
    return true;
}

static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SETICON:
        // The launcher may hand the game its icons; tests want to see that.
        record("seticon " + hex(hwnd) + " " + std::to_string((unsigned long long)wp) + " " +
               hex((void *)lp));
        break;

    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HGDIOBJ old = SelectObject(dc, GetStockObject(ANSI_FIXED_FONT));
        TEXTMETRICW tm;
        GetTextMetricsW(dc, &tm);
        RECT rc;
        GetClientRect(hwnd, &rc);
        int y = 8;
        for (const std::wstring &line : map_lines) {
            if (y > rc.bottom)
                break;
            // Maps line their columns up with tabs.
            TabbedTextOutW(dc, 8, y, line.c_str(), (int)line.size(), 0, nullptr, 8);
            y += tm.tmHeight;
        }
        SelectObject(dc, old);
        EndPaint(hwnd, &ps);
        return 0;
    }

    case WM_DESTROY:
        // Only the main thread's windows are counted: the hung one never
        // gets this far, and must not keep the game alive once they are gone.
        if (--open_windows == 0)
            PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

static HWND make_window(const std::wstring &title, bool visible)
{
    DWORD style = WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0);
    HWND hwnd = CreateWindowExW(0, window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                640, 480, nullptr, nullptr, game_instance, nullptr);
    if (hwnd)
        record("window " + hex(hwnd) + (visible ? " visible" : " hidden"));
    return hwnd;
}

// A window on a thread that then stops pumping messages for good, like a
// game that froze.
static DWORD WINAPI hang_thread(void *)
{
    HWND hwnd = make_window(L"hung", true);
    record("ready");
    // Let it paint once, so it looks like a frozen game rather than a hole.
    if (hwnd)
        UpdateWindow(hwnd);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    Sleep(INFINITE);
    return 0;
}

static void create_windows()
{
    for (int i = 1; i <= visible_count; ++i) {
        std::wstring title = episode;
        if (i > 1)
            title += L" " + std::to_wstring(i);
        if (make_window(title, true))
            ++open_windows;
    }
    for (int i = 1; i <= hidden_count; ++i) {
        if (make_window(episode + L" hidden " + std::to_wstring(i), false))
            ++open_windows;
    }
    // The hung window comes last, so "ready" still follows every window.
    if (hang) {
        HANDLE t = CreateThread(nullptr, 0, hang_thread, nullptr, 0, nullptr);
        if (t) {
            CloseHandle(t);
            return;
        }
    }
    record("ready");
}

static void CALLBACK late_timer(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(nullptr, id);
    create_windows();
}

static DWORD WINAPI watchdog(void *ms)
{
    Sleep((DWORD)(ULONG_PTR)ms);
    record("quit");
    // Straight out, even past a thread that no longer answers.
    ExitProcess(0);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    game_instance = instance;

    if (!env(L"VANT_QUIT_MS").empty()) {
        long ms = env_number(L"VANT_QUIT_MS", 0);
        HANDLE t = CreateThread(nullptr, 0, watchdog, (void *)(ULONG_PTR)ms, 0, nullptr);
        if (t)
            CloseHandle(t);
    }

    record_file = env(L"VANT_RECORD");
    visible_count = (int)env_number(L"VANT_WINDOWS", 1);
    hidden_count = (int)env_number(L"VANT_HIDDEN", 0);
    hang = env_number(L"VANT_HANG", 0) != 0;
    long late_ms = env_number(L"VANT_LATE_MS", 0);

    record("pid " + std::to_string(GetCurrentProcessId()));
    const wchar_t *cmdline = GetCommandLineW();
    record("cmdline " + utf8(cmdline));
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(ARRAYSIZE(cwd), cwd);
    record("cwd " + utf8(std::wstring(cwd, n < ARRAYSIZE(cwd) ? n : 0)));

    std::wstring data = env(L"VANT_DATA");
    if (!data.empty()) {
        HANDLE f = CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        record(std::string("data ") + (f != INVALID_HANDLE_VALUE ? "1" : "0"));
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
    }

    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(cmdline, &argc);
    for (int i = 1; argv && i < argc; ++i)
        record("argv " + utf8(argv[i]));
    std::wstring arg = argv && argc > 1 ? argv[1] : L"";
    if (argv)
        LocalFree(argv);

    bool have_map = false;
    if (!arg.empty()) {
        record("arg " + utf8(arg));
        // The episode is the map's folder; a full path also settles any
        // "." or doubled separators the launcher left in.
        wchar_t full[MAX_PATH * 4];
        DWORD len = GetFullPathNameW(arg.c_str(), ARRAYSIZE(full), full, nullptr);
        std::wstring path = len > 0 && len < ARRAYSIZE(full) ? full : arg;
        size_t file = path.find_last_of(L"\\/");
        size_t dir = file == std::wstring::npos || file == 0
                         ? std::wstring::npos : path.find_last_of(L"\\/", file - 1);
        if (dir != std::wstring::npos) {
            std::wstring name = path.substr(dir + 1, file - dir - 1);
            if (!name.empty() && name.find(L':') == std::wstring::npos)
                episode = name;
        }
        map_lines.push_back(file == std::wstring::npos ? path : path.substr(file + 1));
        map_lines.push_back(L"");
        have_map = load_map(arg);
        if (!have_map)
            map_lines.push_back(L"Cannot read the map file " + arg);
    } else {
        map_lines.push_back(L"No map file was given.");
    }
    record(std::string("map ") + (have_map ? "1" : "0"));

    if (env_number(L"VANT_EXIT", 0) != 0) {
        record("quit");
        return 0;
    }

    // Wine gives every thread that makes a window a hidden "Default IME"
    // window of its own; the game must own only the windows asked for.
    ImmDisableIME((DWORD)-1);

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(nullptr, (LPCWSTR)IDI_APPLICATION);
    wc.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = window_class;
    RegisterClassW(&wc);

    // A late start waits on a thread timer rather than Sleep, so the game
    // answers messages (and counts as idle) before it has any window, as a
    // game that is still loading would.
    if (late_ms > 0)
        SetTimer(nullptr, 0, (UINT)late_ms, late_timer);
    else
        create_windows();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return (int)msg.wParam;
}
