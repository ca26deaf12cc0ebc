// The window watch in this process. Top-level windows that the test owns
// stand for the game's when it passes its own process id: they receive the
// icon messages, so every one can be recorded with its kind and its icon.
#include "app/state.h"
#include "app/steady_clock.h"
#include "launch/watch_game_windows.h"
#include "working_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <imm.h>

#include <string>
#include <vector>

namespace {

// Runs watch_game_windows, stamp_icon_proc and within_time_limit against real windows and checks
// which windows get icon messages, how many, and what ends the watch. Windows from make_window use
// record_icons as their procedure, which logs each WM_SETICON in received. The tests compare that
// log with icon_stamps and watch_start, which the watch updates too, so SetUp resets all three
// before each test. Two tests start vant.exe as a separate process, and one gives a second thread
// a window that answers no messages.
struct icon_message {
    HWND window;
    WPARAM kind;
    LPARAM icon;
    std::int64_t at;
};

std::vector<icon_message> received;

// The tests call the watch on the thread that made these windows, so a sent message runs this
// procedure directly: no message loop is needed, and received needs no lock.
LRESULT CALLBACK record_icons(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    if (message == WM_SETICON) {
        received.push_back({window, wp, lp, steady_ns()});
        return 0;
    }
    return DefWindowProcA(window, message, wp, lp);
}

BOOL CALLBACK collect_own(HWND window, LPARAM found)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == GetCurrentProcessId())
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    // TRUE keeps the enumeration going, so that windows after the first match are collected too.
    return TRUE;
}

// This process's top-level windows, in the order EnumWindows gives them.
std::vector<HWND> own_windows()
{
    std::vector<HWND> found;
    EnumWindows(collect_own, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Nanoseconds in a millisecond, the unit of steady_ns: 240 * ms is 240000000.
const std::int64_t ms = 1000000;

class WindowWatch : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Otherwise Wine gives every thread with a window a hidden IME
        // window, a top-level window of this process too.
        ImmDisableIME(DWORD(-1));
        launcher_instance = GetModuleHandleA(nullptr);
        WNDCLASSA type{};
        type.lpfnWndProc = record_icons;
        type.hInstance = launcher_instance;
        type.lpszClassName = "WatchTestWindow";
        // The derived fixtures run this again for their own suites. In the same process the class
        // then exists already, the call fails, and the first registration stays in use.
        RegisterClassA(&type);
    }

    void SetUp() override
    {
        // A window left over here would be stamped as well and use up part of the twenty stampings
        // that the tests count.
        ASSERT_TRUE(own_windows().empty()) << "this process already has a top-level window";
        icon_stamps = 0;
        watch_start = 0;
        received.clear();
    }

    void TearDown() override
    {
        // DestroyWindow works only on the thread that created the window, which is this one. The
        // check in the next SetUp relies on these windows being gone.
        for (HWND window : windows)
            DestroyWindow(window);
    }

    // Without a parent the window is top-level, so EnumWindows reports it even when it is hidden.
    HWND make_window(bool visible)
    {
        HWND window = CreateWindowExA(0, "WatchTestWindow", "game", WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0),
                                      0, 0, 200, 100, nullptr, nullptr, launcher_instance, nullptr);
        windows.push_back(window);
        return window;
    }

    // LoadIconA returns a shared handle, the same one on repeated calls, so it can be compared
    // with the handle in a message and must not be destroyed.
    static LPARAM launcher_icon()
    {
        return reinterpret_cast<LPARAM>(LoadIconA(launcher_instance, MAKEINTRESOURCEA(1)));
    }

    std::vector<HWND> windows;
};

TEST_F(WindowWatch, IconResourceIsOne32By32ImageAt32Bits)
{
    HICON icon = reinterpret_cast<HICON>(launcher_icon());
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour{};
    GetObjectA(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, 32);
    EXPECT_EQ(colour.bmHeight, 32);
    EXPECT_EQ(colour.bmBitsPixel, 32);
    // GetIconInfo creates copies of both bitmaps, which the caller has to delete; the shared icon
    // stays.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
}

// The parameter says whether the window is visible; both cases expect the same result.
class OneGameWindow : public WindowWatch, public testing::WithParamInterface<bool> {};

TEST_P(OneGameWindow, GetsTwentyStampingsSmallThenBigThenTheWatchPausesAndEnds)
{
    HWND game = make_window(GetParam());

    // The handle of the running process is not signalled, so the end of the game cannot be what
    // stops the watch here.
    watch_game_windows(GetCurrentProcessId(), GetCurrentProcess());
    std::int64_t ended = steady_ns();

    EXPECT_EQ(icon_stamps, 20);
    // Twenty stampings of two messages each: even indexes carry the small icon, odd ones the big
    // icon.
    ASSERT_EQ(received.size(), 40u);
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].window, game);
        EXPECT_EQ(received[i].kind, WPARAM(i % 2 ? ICON_BIG : ICON_SMALL)) << "message " << i;
        EXPECT_EQ(received[i].icon, launcher_icon()) << "message " << i;
    }
    // The watch has to stay at least 240 ms after the last message before it returns.
    EXPECT_GE(ended - received.back().at, 240 * ms);
    EXPECT_LT(ended - received.back().at, 2000 * ms);
    // The time limit is 8001 ms, so an end within 4000 ms can only come from the count.
    EXPECT_LT(ended - watch_start, 4000 * ms) << "ended by count, not by time";
}

INSTANTIATE_TEST_SUITE_P(Shown, OneGameWindow, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Visible" : "Hidden"; });

TEST_F(WindowWatch, ThreeWindowsAreStampedSixPassesThenTheFirstTwo)
{
    make_window(true);
    make_window(false);
    make_window(true);
    std::vector<HWND> order = own_windows();
    ASSERT_EQ(order.size(), 3u);

    watch_game_windows(GetCurrentProcessId(), GetCurrentProcess());

    std::vector<HWND> expected;
    // Six passes over three windows make 18 stampings, and the seventh pass stops after two more,
    // at 20. Each window is entered twice per pass, for its small and its big icon.
    for (int pass = 1; pass <= 7; ++pass)
        for (size_t w = 0; w < (pass < 7 ? 3u : 2u); ++w)
            expected.insert(expected.end(), {order[w], order[w]});
    std::vector<HWND> got;
    for (const icon_message& m : received)
        got.push_back(m.window);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(icon_stamps, 20);
}

TEST_F(WindowWatch, ProcessIdZeroStampsNothingAndEndsAtTheTimeLimit)
{
    make_window(true);
    std::int64_t called = steady_ns();

    // No window matches process id 0, so the count stays at 0 and only the time can end the watch.
    watch_game_windows(0, nullptr);
    std::int64_t ended = steady_ns();

    EXPECT_TRUE(received.empty());
    EXPECT_EQ(icon_stamps, 0);
    // SetUp left watch_start at 0, so this shows that the watch sets it itself.
    EXPECT_GE(watch_start, called);
    EXPECT_GE(ended - watch_start, 8001 * ms);
    EXPECT_LT(ended - watch_start, 10001 * ms);
}

struct proc_case {
    const char* name;
    std::int32_t stamps_before;
    // How far before the call watch_start is placed; 8001 * ms puts the call just past the limit.
    std::int64_t started_ago_ns;
    bool game_window;      // else the parameter names no process (0)
    BOOL goes_on;
    std::int32_t stamps_after;
    // Whether the call itself must last 240 ms or more, as at the twentieth stamping; otherwise it
    // must return within 200 ms.
    bool pauses;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const proc_case& c, std::ostream* out)
{
    *out << c.name;
}

class StampIconProc : public WindowWatch, public testing::WithParamInterface<proc_case> {};

TEST_P(StampIconProc, TestsTheCountFirstThenTheTime)
{
    const proc_case& c = GetParam();
    HWND window = make_window(true);
    icon_stamps = c.stamps_before;
    watch_start = steady_ns() - c.started_ago_ns;

    std::int64_t called = steady_ns();
    // Calls the callback as EnumWindows would; the result says whether the enumeration goes on.
    BOOL goes_on = stamp_icon_proc(window, c.game_window ? LPARAM(GetCurrentProcessId()) : 0);
    std::int64_t took = steady_ns() - called;

    EXPECT_EQ(goes_on, c.goes_on);
    EXPECT_EQ(icon_stamps, c.stamps_after);
    EXPECT_EQ(received.size(), c.game_window ? 2u : 0u);
    if (c.pauses)
        EXPECT_GE(took, 240 * ms);
    else
        EXPECT_LT(took, 200 * ms);
}

// A game window past the limit is still stamped, 5 to 6, before the callback answers FALSE. With
// 19 stampings and 9000 ms gone both limits are reached, and the pause shows that the count is
// tested first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StampIconProc,
    testing::Values(proc_case{"GameWindowEarly", 0, 0, true, TRUE, 1, false},
                    proc_case{"GameWindowAtSevenSeconds", 5, 7000 * ms, true, TRUE, 6, false},
                    proc_case{"GameWindowPastTheLimit", 5, 8001 * ms, true, FALSE, 6, false},
                    proc_case{"TwentiethStampingPastTheLimitEndsByCount", 19, 9000 * ms, true, FALSE, 20, true},
                    proc_case{"TwentiethStampingEarly", 19, 0, true, FALSE, 20, true},
                    proc_case{"OtherWindowAtSevenSeconds", 3, 7000 * ms, false, TRUE, 3, false},
                    proc_case{"OtherWindowPastTheLimit", 3, 8001 * ms, false, FALSE, 3, false}),
    [](const testing::TestParamInfo<proc_case>& info) { return info.param.name; });

TEST_F(WindowWatch, TimeLimitIsEightSecondsAndOneMillisecondExactly)
{
    // The limit is 8001000000 ns and is itself outside: from -5000000000, 3000999999 is still
    // within and 3001000000 is not. A reading before the start gives a negative difference and
    // counts as within.
    const struct {
        std::int64_t start;
        std::int64_t now;
        bool within;
    } visits[] = {
        {1000, 1000, true},
        {1000, 1000 + 8000999999, true},
        {1000, 1000 + 8001000000, false},
        {1000, 1000 + 9000000000, false},
        {-5000000000, 3000999999, true},  // the counter may start below zero
        {-5000000000, 3001000000, false},
        {2000000000, 1000000000, true},   // a reading before the start
    };
    for (const auto& v : visits) {
        watch_start = v.start;
        EXPECT_EQ(within_time_limit(v.now), v.within) << v.now << " - " << v.start;
    }
}

TEST_F(WindowWatch, OnlyTheLowThirtyTwoBitsOfTheParameterAreTheProcessId)
{
    HWND window = make_window(true);
    // Where LPARAM has 64 bits this sets bit 32 above the process id; a comparison of the whole
    // value would match no window.
    LPARAM parameter = LPARAM(0x0000000100000000LL) | LPARAM(GetCurrentProcessId());
    // With the 0 from SetUp the time limit could already have passed, and the callback would
    // answer FALSE.
    watch_start = steady_ns();

    EXPECT_TRUE(stamp_icon_proc(window, parameter));
    EXPECT_EQ(received.size(), 2u);
}

BOOL CALLBACK find_window_of(HWND window, LPARAM process)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    return owner != DWORD(process);
}

TEST_F(WindowWatch, WindowsOfAnotherProcessThanTheGameGetNothing)
{
    HWND own = make_window(true);
    std::wstring game = (std::filesystem::path(build_dir()) / L"vant.exe").wstring();
    // CreateProcessW gets no environment block, so the child inherits this process's variables;
    // they must be set before it starts.
    SetEnvironmentVariableA("VANT_QUIT_MS", "20000");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(game.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // EnumWindows answers zero once the callback has found the game's window.
    for (int tries = 0; tries < 200 && EnumWindows(find_window_of, process.dwProcessId); ++tries)
        Sleep(50);

    // By now the game's window has been found, or 200 tries of 50 ms, about ten seconds, have
    // passed.
    watch_game_windows(process.dwProcessId, process.hProcess);
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    EXPECT_EQ(icon_stamps, 20) << "the game's window was not stamped";
    // The message is evaluated only when the check fails, so received[0] is read only if there is
    // an entry.
    EXPECT_TRUE(received.empty()) << "a window of this process got an icon message; first to " << received[0].window
                                  << ", this one is " << own;
}

TEST_F(WindowWatch, EndsAsSoonAsTheGameHasEnded)
{
    make_window(true);
    std::wstring game = (std::filesystem::path(build_dir()) / L"vant.exe").wstring();
    SetEnvironmentVariableA("VANT_WINDOWS", "0");
    SetEnvironmentVariableA("VANT_QUIT_MS", "1500");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(game.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));

    watch_game_windows(process.dwProcessId, process.hProcess);
    std::int64_t ended = steady_ns();
    // A timeout of 0 only asks whether the game has ended. This must come before TerminateProcess,
    // which would end it in any case.
    bool game_ended = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
    TerminateProcess(process.hProcess, 0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    EXPECT_TRUE(game_ended) << "the watch ended while the game ran";
    // The game's 1500 ms begin before the watch does, hence the lower bound of 1000 ms. The upper
    // one, 6000 ms, lies below the time limit, so the limit cannot have ended the watch.
    EXPECT_GE(ended - watch_start, 1000 * ms) << "the watch ended before the game did";
    EXPECT_LT(ended - watch_start, 6000 * ms) << "the watch went on after the game had ended";
    EXPECT_TRUE(received.empty());
}

// A window of a second thread that stops handling messages, like a frozen
// game: the watch may wait for it only so long.
struct hung_thread {
    // A manual-reset event stays set, so the test may set it early and the destructor may set it
    // again.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    HWND window = nullptr;

    hung_thread()
    {
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        // The thread fills in window before it sets ready, so after this wait the test can read
        // it. If creation failed, window is null.
        WaitForSingleObject(ready, 10000);
    }
    ~hung_thread()
    {
        SetEvent(release);
        // The thread uses this object and its events until it returns, so the handles are closed
        // only after it.
        WaitForSingleObject(thread, 10000);
        for (HANDLE h : {thread, ready, release})
            CloseHandle(h);
    }
    static DWORD WINAPI run(void* self)
    {
        auto* hung = static_cast<hung_thread*>(self);
        // A system class keeps record_icons out of this thread, so received is not touched from
        // here.
        hung->window = CreateWindowExA(0, "STATIC", "frozen", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                       nullptr, nullptr);
        SetEvent(hung->ready);
        // While the thread waits here it handles no messages, so a send from another thread gets
        // no answer.
        WaitForSingleObject(hung->release, INFINITE);
        MSG message;
        // PeekMessageA also delivers sent messages that are still pending, which frees a sender
        // stuck on this window.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        DestroyWindow(hung->window);
        return 0;
    }
};

DWORD WINAPI watch_own_windows(void*)
{
    watch_game_windows(GetCurrentProcessId(), GetCurrentProcess());
    return 0;
}

TEST_F(WindowWatch, HungGameWindowDoesNotHoldTheWatchPastItsBound)
{
    hung_thread hung;
    ASSERT_NE(hung.window, nullptr);

    // The watch gets its own thread so that this one can time it and release the window if it
    // hangs.
    HANDLE watch = CreateThread(nullptr, 0, watch_own_windows, nullptr, 0, nullptr);
    DWORD waited = WaitForSingleObject(watch, 20000);
    std::int64_t ended = steady_ns();
    if (waited == WAIT_TIMEOUT)
        SetEvent(hung.release);  // lets the stuck send return
    // The watch must have finished before the test goes on, since it still uses the shared
    // counters.
    WaitForSingleObject(watch, INFINITE);
    CloseHandle(watch);

    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the watch waited on the hung window for good";
    // The time limit, one last stamping of two bounded sends, and margin.
    EXPECT_LT(ended - watch_start, 8001 * ms + 2 * 1000 * ms + 2000 * ms);
    // A stamping counts even though the hung window, the only one here, answers nothing.
    EXPECT_GT(icon_stamps, 0);
}

}  // namespace
