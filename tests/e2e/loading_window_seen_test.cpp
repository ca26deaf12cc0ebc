// The loading window of a first start as another program sees it on the
// screen, watched while a full-sized game installs: it answers messages
// from other programs, moves when moved and stays when asked to close.
#include "driver.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A visible top-level window of the launcher, as last seen.
struct sighting {
    HWND window = nullptr;
    std::wstring class_name;
    int width = 0, height = 0;
    bool has_bar = false;
    std::wstring title;  // its own text
    std::wstring label;  // the text of its "Static" child
};

std::wstring class_of(HWND window)
{
    wchar_t name[64] = L"";
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring text_of(HWND window)
{
    wchar_t text[256] = L"";
    GetWindowTextW(window, text, 256);
    return text;
}

BOOL CALLBACK note_child(HWND child, LPARAM parameter)
{
    auto* seen = reinterpret_cast<sighting*>(parameter);
    std::wstring name = class_of(child);
    if (lstrcmpiW(name.c_str(), L"msctls_progress32") == 0)
        seen->has_bar = true;
    else if (lstrcmpiW(name.c_str(), L"Static") == 0)
        seen->label = text_of(child);
    return TRUE;
}

struct window_search {
    DWORD process_id;
    std::vector<sighting>* seen;
};

BOOL CALLBACK note_window(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<window_search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->process_id || !IsWindowVisible(window))
        return TRUE;
    sighting now;
    now.window = window;
    now.class_name = class_of(window);
    now.title = text_of(window);
    RECT frame;
    GetWindowRect(window, &frame);
    now.width = frame.right - frame.left;
    now.height = frame.bottom - frame.top;
    EnumChildWindows(window, note_child, reinterpret_cast<LPARAM>(&now));
    for (sighting& earlier : *search->seen)
        if (earlier.window == window) {
            earlier = now;
            return TRUE;
        }
    search->seen->push_back(now);
    return TRUE;
}

bool is_loading_window(const sighting& s)
{
    return s.width == 420 && s.height == 120 && s.has_bar && s.label == L"Loading...";
}

std::string describe(const std::vector<sighting>& seen)
{
    std::ostringstream out;
    for (const sighting& s : seen)
        out << "\n  " << utf8(s.class_name) << " \"" << utf8(s.title) << "\" " << s.width << " x " << s.height
            << (s.has_bar ? ", a bar" : ", no bar") << ", label \"" << utf8(s.label) << "\"";
    return seen.empty() ? " none" : out.str();
}

// Launchers carrying a full-sized game, and the title each was built with.
struct titled_launcher {
    const char* name;
    const wchar_t* program;
    std::wstring title;
};

// Named in test listings by its name alone.
void PrintTo(const titled_launcher& built, std::ostream* out)
{
    *out << built.name;
}

class LoadingWindowSeen : public testing::TestWithParam<titled_launcher> {};

// What another program got out of the window while the game installed.
struct window_answers {
    int polls = 0, answered = 0;
    bool move_asked = false, moved = false;
    bool close_asked = false, stayed_after_close = false;
    RECT asked_at{};
    ULONGLONG close_asked_at = 0;
};

// One look at the window, every 100 ms: a message it must answer within
// 200 ms, as the system asks before it calls a window hung; once a move
// from another program, and once Alt+F4 and a request to close.
void poll(HWND window, window_answers* seen)
{
    DWORD_PTR result;
    ++seen->polls;
    seen->answered += SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 200, &result) != 0;
    RECT now;
    GetWindowRect(window, &now);
    if (!seen->move_asked) {
        seen->asked_at = {now.left + 40, now.top + 30, now.right + 40, now.bottom + 30};
        SetWindowPos(window, nullptr, seen->asked_at.left, seen->asked_at.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
        seen->move_asked = true;
    } else if (now.left == seen->asked_at.left && now.top == seen->asked_at.top) {
        seen->moved = true;
    }
    if (!seen->close_asked && seen->moved) {
        PostMessageW(window, WM_SYSKEYDOWN, VK_F4, 1 << 29);
        PostMessageW(window, WM_CLOSE, 0, 0);
        seen->close_asked = true;
        seen->close_asked_at = GetTickCount64();
    } else if (seen->close_asked && GetTickCount64() - seen->close_asked_at >= 150 && IsWindow(window)) {
        seen->stayed_after_close = true;
    }
}

TEST_P(LoadingWindowSeen, ShownWhileAFullSizedGameInstallsAndGoneWhenTheGameStarts)
{
    const titled_launcher& built = GetParam();
    std::string name = built.name;
    std::wstring folder = make_scratch(L"loading_window_seen_" + std::wstring(name.begin(), name.end()));
    inherited_environment inherited(game_environment(folder, {}));
    launcher_process launcher(start_program(built.program, L"", folder));
    DWORD id = launcher.info.dwProcessId;

    // The window lives for the couple of seconds the installation takes:
    // looked for every few milliseconds. Once the game has started, the
    // window must be gone (it is closed before the game is started).
    std::vector<sighting> seen;
    std::vector<HWND> answered;
    launch_result answers;
    HWND loading = nullptr;
    std::wstring title;
    bool shown_with_the_game = false;
    window_answers got;
    ULONGLONG polled = 0;
    ULONGLONG started = GetTickCount64();
    DWORD waited;
    while ((waited = WaitForSingleObject(launcher.info.hProcess, 2)) == WAIT_TIMEOUT &&
           GetTickCount64() - started < 180000) {
        bool game_started = file_exists(record_file(folder));
        if (game_started && loading && IsWindow(loading))
            shown_with_the_game = true;
        window_search search{id, &seen};
        EnumWindows(note_window, reinterpret_cast<LPARAM>(&search));
        for (const sighting& s : seen)
            if (!loading && is_loading_window(s)) {
                loading = s.window;
                title = s.title;
            }
        if (loading && IsWindow(loading) && !game_started && GetTickCount64() - polled >= 100) {
            polled = GetTickCount64();
            poll(loading, &got);
        }
        answer_boxes(id, &answered, &answers);
    }
    DWORD exit_code = STILL_ACTIVE;
    GetExitCodeProcess(launcher.info.hProcess, &exit_code);
    game_record game = read_record(folder, "map");
    end_game(game);

    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the launcher did not end";
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(answers.boxes, std::vector<std::wstring>{});
    EXPECT_NE(loading, nullptr) << "no loading window was seen; the launcher's visible windows:" << describe(seen);
    EXPECT_EQ(utf8(title), utf8(built.title));
    EXPECT_FALSE(shown_with_the_game) << "the loading window was still there when the game started";
    // Under the load of the tests side by side a few answers may come late.
    EXPECT_GE(got.polls, 4);
    EXPECT_GE(got.answered, got.polls * 3 / 4) << "of " << got.polls;
    EXPECT_TRUE(got.moved) << "the window did not move";
    EXPECT_TRUE(got.stayed_after_close) << "the window closed, or the installation was over first";
    EXPECT_EQ(differences(folder, L"bench.zip", {}), std::vector<std::string>{});
    EXPECT_EQ(game.value("cmdline"), expected_command_line(folder));
    EXPECT_EQ(game.value("map"), "1") << "the game was not started on its episode";
}

INSTANTIATE_TEST_SUITE_P(, LoadingWindowSeen,
                         testing::Values(titled_launcher{"Untitled", L"bench_launcher.exe", L""},
                                         // As tests/CMakeLists.txt builds it.
                                         titled_launcher{"Titled", L"branded_game.exe", L"Ølsen's \"Marsh\" \\o/"}),
                         [](const testing::TestParamInfo<titled_launcher>& info) { return std::string(info.param.name); });

}  // namespace
