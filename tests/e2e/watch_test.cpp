// The real launcher.exe watching the game's windows. Wine does not deliver
// WM_SETICON to another process, so the stand-in game never sees the icon;
// the launcher's message trace shows every one it sent and to which window.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const environment traced = {{L"WINEDEBUG", L"+pid,+msg"}};

environment with(environment more)
{
    more.insert(more.end(), traced.begin(), traced.end());
    return more;
}

std::vector<std::string> windows_of(const game_record& game)
{
    std::vector<std::string> windows;
    for (const auto& [key, value] : game.lines)
        if (key == "window")
            windows.push_back(value.substr(0, value.find(' ')));
    return windows;
}

struct watch_case {
    const char* name;
    environment game_env;
    bool game_runs = true;
};

void PrintTo(const watch_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string case_name(const testing::TestParamInfo<watch_case>& info)
{
    return info.param.name;
}

class IconStamping : public testing::TestWithParam<watch_case> {};

TEST_P(IconStamping, GameWindowGetsTwentyStampingsAndNoOtherProcessAny)
{
    std::wstring other = make_scratch(L"watch_other_" + wide(GetParam().name));
    start_standin(other);
    game_record bystander = read_record(other, "ready");
    std::wstring folder = make_scratch(L"watch_" + wide(GetParam().name));
    install_standin(folder);

    launch_result run = run_launcher(folder, L"", with(GetParam().game_env));
    game_record game = read_record(folder, "ready");
    end_game(game);
    end_game(bystander);

    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    std::vector<std::string> windows = windows_of(game);
    ASSERT_EQ(windows.size(), 1u) << "the game should make exactly one window";
    std::vector<icon_message> sent = icon_messages(run);
    ASSERT_EQ(sent.size(), 40u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].window, windows[0]) << "message " << i;
        EXPECT_EQ(sent[i].kind, int(i % 2)) << "message " << i << ": small first, then big";
    }
    // Ended by count, long before the time limit, after the closing pause.
    EXPECT_GE(run.seconds, 0.5);
    EXPECT_LT(run.seconds, 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, IconStamping,
    testing::Values(watch_case{"Visible", {}},
                    watch_case{"Hidden", {{L"VANT_WINDOWS", L"0"}, {L"VANT_HIDDEN", L"1"}}},
                    watch_case{"AppearingDuringTheWatch", {{L"VANT_LATE_MS", L"2000"}}}),
    case_name);

class WatchEndsByTime : public testing::TestWithParam<watch_case> {};

TEST_P(WatchEndsByTime, NothingIsStampedAndTheLauncherEndsAfterTheLimit)
{
    std::wstring folder = make_scratch(L"watch_time_" + wide(GetParam().name));
    install_standin(folder);

    launch_result run = run_launcher(folder, L"", with(GetParam().game_env));
    // A late game window must really have come, after the launcher ended.
    game_record game = read_record(folder, GetParam().game_runs ? "ready" : "map", GetParam().game_runs ? 15000 : 0);
    end_game(game);

    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(game.has("map")) << "the game was not started";
    EXPECT_EQ(game.has("ready"), GetParam().game_runs);
    EXPECT_TRUE(icon_messages(run).empty());
    // 250 ms before the watch, 8.001 s of it; what comes on top is Wine's.
    EXPECT_GE(run.seconds, 8.25);
    EXPECT_LT(run.seconds, 14.0);
}

// Games that run past the watch, without a window in its time.
INSTANTIATE_TEST_SUITE_P(
    Games, WatchEndsByTime,
    testing::Values(watch_case{"WithoutWindows", {{L"VANT_WINDOWS", L"0"}, {L"VANT_QUIT_MS", L"20000"}}, true},
                    watch_case{"WindowAfterTheLimit", {{L"VANT_LATE_MS", L"10500"}, {L"VANT_QUIT_MS", L"20000"}}, true}),
    case_name);

class WatchEndsWithTheGame : public testing::TestWithParam<watch_case> {};

// Whoever waits for the launcher (a store, a script) sees it end with the
// game: the game's last record is written as it quits.
TEST_P(WatchEndsWithTheGame, TheLauncherEndsWithinASecondOfTheGame)
{
    std::wstring folder = make_scratch(L"watch_end_" + wide(GetParam().name));
    install_standin(folder);

    launch_result run = run_launcher(folder, L"", with(GetParam().game_env));
    game_record game = read_record(folder, "quit", 0);

    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    ASSERT_TRUE(game.has("quit")) << "the game had not ended when the launcher did";
    EXPECT_EQ(game.has("ready"), GetParam().game_runs);
    double after = seconds_since_written(record_file(folder), run.ended_at);
    EXPECT_GE(after, 0.0) << "the launcher ended before the game";
    EXPECT_LT(after, 1.0) << "the launcher went on watching a game that had ended";
    EXPECT_LT(run.seconds, 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Games, WatchEndsWithTheGame,
    testing::Values(watch_case{"EndedAtOnce", {{L"VANT_EXIT", L"1"}}, false},
                    watch_case{"EndedDuringTheWatch", {{L"VANT_WINDOWS", L"0"}, {L"VANT_QUIT_MS", L"3000"}}, true}),
    case_name);

}  // namespace
