// How launchers built with the game-start settings start the game: the
// folder it runs in, the arguments it gets after the map's (the packager's,
// then the player's), no map at all; as the stand-in game recorded them.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

struct workdir_case {
    const char* name;
    const wchar_t* program;
    const char* game_exe;
    const wchar_t* workdir;  // below the launcher's folder, "" for that folder itself
    bool finds_data;         // data\config.ini beside the game, opened by that relative name
};

void PrintTo(const workdir_case& c, std::ostream* out)
{
    *out << c.name;
}

class GameWorkdir : public testing::TestWithParam<workdir_case> {};

// The command line stays absolute whatever the folder, so the game finds
// its map from anywhere; its data by a relative name only from its own.
TEST_P(GameWorkdir, GameRunsThereWithTheSameCommandLine)
{
    const workdir_case& c = GetParam();
    std::wstring folder = make_scratch(L"workdir_" + wide(c.name));

    launch_result run = run_launcher(folder, L"", {{L"VANT_DATA", L"data\\config.ini"}}, 60000, c.program);
    game_record game = read_record(folder, "map");
    end_game(game);

    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.boxes.empty()) << utf8(run.boxes[0]);
    std::wstring workdir = *c.workdir ? (std::filesystem::path(folder) / c.workdir).wstring() : folder;
    EXPECT_EQ(game.value("cwd"), utf8(workdir));
    EXPECT_EQ(game.value("cmdline"), expected_command_line(folder, c.game_exe));
    EXPECT_EQ(game.value("map"), "1") << "the game could not read the episode map it was given";
    EXPECT_EQ(game.value("data"), c.finds_data ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, GameWorkdir,
    testing::Values(
        workdir_case{"LauncherWithTheGameInBin", L"bin_plain_launcher.exe", "./bin/vant.exe", L"", false},
        workdir_case{"GameInBin", L"bin_game_launcher.exe", "./bin/vant.exe", L"!QMSH_data\\bin", true},
        workdir_case{"FolderBin", L"bin_folder_launcher.exe", "./bin/vant.exe", L"!QMSH_data\\bin", true},
        workdir_case{"GameAtTheRoot", L"root_game_launcher.exe", "./vant.exe", L"!QMSH_data", false},
        workdir_case{"TheInstallDirectory", L"install_folder_launcher.exe", "./bin/vant.exe", L"!QMSH_data", false},
        workdir_case{"FolderElsewhere", L"world_folder_launcher.exe", "./vant.exe", L"!QMSH_data\\worlds\\Quillmarsh",
                     false}),
    [](const testing::TestParamInfo<workdir_case>& info) { return info.param.name; });

// A packager's own game: its first argument is its executable's path as
// Windows starts programs, so a game that finds its folder from it (all
// before the last backslash) finds its own; and the launcher lives as long
// as the game, so that a store or a script that waits for it sees the
// game's life.
TEST(PackagedGame, NamedAsWindowsNamesProgramsAndWaitedFor)
{
    std::wstring folder = make_scratch(L"packaged_game");
    launch_result run = run_launcher(folder, L"", {{L"VANT_QUIT_MS", L"4000"}}, 60000, L"packaged_launcher.exe");
    game_record game = read_record(folder, "quit");

    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{});
    std::string data = utf8(folder) + "\\!QMSH_data\\";
    EXPECT_EQ(game.value("cmdline"), "\"" + data + "bin\\vant.exe\" \"" + data + "worlds\\Quillmarsh\\Quillmarsh.map\"");
    EXPECT_EQ(game.value("cwd"), data + "bin");
    EXPECT_TRUE(game.has("quit"));
    EXPECT_GT(run.seconds, 3.5) << "the launcher ended before the game";
    EXPECT_GE(seconds_since_written(record_file(folder), run.ended_at), 0.0) << "the launcher ended before the game";
    EXPECT_EQ(run.exit_code, 0u);
}

// A folder the archive held, deleted by hand since: the box says which.
TEST(GameWorkdirGone, IsNamedInTheBox)
{
    std::wstring folder = make_scratch(L"workdir_gone");
    launch_result first = run_launcher(folder, L"", {{L"VANT_EXIT", L"1"}}, 60000, L"world_folder_launcher.exe");
    ASSERT_TRUE(first.ended && first.boxes.empty());
    std::filesystem::remove_all(std::filesystem::path(folder) / L"!QMSH_data" / L"worlds");
    std::filesystem::remove(record_file(folder));

    launch_result run = run_launcher(folder, L"", {}, 30000, L"world_folder_launcher.exe");

    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0], L"could not start the game: " + system_text(ERROR_DIRECTORY) +
                                L": \"./!QMSH_data/./worlds/Quillmarsh\"");
    EXPECT_FALSE(file_exists(record_file(folder)));
}

struct arguments_case {
    const char* name;
    const wchar_t* program;
    const wchar_t* given;                // after the launcher's own name
    bool map;                            // the map's argument follows the executable
    std::string after;                   // what follows those, exactly
    std::vector<std::string> arguments;  // after the map, as the game's C run time reads them
};

void PrintTo(const arguments_case& c, std::ostream* out)
{
    *out << c.name;
}

class GameArguments : public testing::TestWithParam<arguments_case> {};

// Each case on a first start, which installs, and on the later start that
// finds the game installed.
TEST_P(GameArguments, FollowTheMapOnFirstAndLaterStarts)
{
    const arguments_case& c = GetParam();
    std::wstring folder = make_scratch(L"arguments_" + wide(c.name));
    std::string dir = utf8(folder);
    std::string map = dir + "\\!QMSH_data\\worlds\\Quillmarsh\\Quillmarsh.map";
    std::string expected = "\"" + dir + "\\\\./!QMSH_data/./vant.exe\"" + (c.map ? " \"" + map + "\"" : "") + c.after;
    std::vector<std::string> arguments = c.arguments;
    if (c.map)
        arguments.insert(arguments.begin(), map);

    for (const char* start : {"first start", "later start"}) {
        SCOPED_TRACE(start);
        launch_result run = run_launcher(folder, c.given, {{L"VANT_EXIT", L"1"}}, 60000, c.program);
        game_record game = read_record(folder, "quit");
        std::filesystem::remove(record_file(folder));

        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(run.boxes.empty()) << utf8(run.boxes[0]);
        EXPECT_EQ(game.value("cmdline"), expected);
        EXPECT_EQ(game.values("argv"), arguments);
        EXPECT_EQ(game.value("cwd"), dir);
    }
}

// What the launchers were built with; the texts beyond ASCII are UTF-8.
const std::string packagers = " -windowed -lang de -name \"Caf\u00e9 \\\"\u00d8lsen\\\"\" -saves \"C:\\My Saves\\\\\"";
const std::vector<std::string> packagers_read = {"-windowed", "-lang", "de", "-name", "Caf\u00e9 \"\u00d8lsen\"",
                                                 "-saves", "C:\\My Saves\\"};
const wchar_t* const cyrillic = L"-name \"\u0418\u0433\u0440\u044b \\\"\u0434\u0432\u0430\\\"\" -level 3";

INSTANTIATE_TEST_SUITE_P(
    Settings, GameArguments,
    testing::Values(
        arguments_case{"PackagersWithSpacesAndQuotes", L"game_args_launcher.exe", L"", true, packagers, packagers_read},
        // LAUNCHER_PASS_ARGS off: the launcher reads no command line.
        arguments_case{"PlayersNotPassedByDefault", L"game_args_launcher.exe", L"-lang fr \"C:\\other.map\"", true,
                       packagers, packagers_read},
        arguments_case{"NoMap", L"no_map_launcher.exe", L"", false, "", {}},
        arguments_case{"NoMapAndPlayersNotPassed", L"no_map_launcher.exe", L"-windowed", false, "", {}},
        arguments_case{"NoMapThenPackagers", L"no_map_args_launcher.exe", L"", false, " -windowed", {"-windowed"}},
        arguments_case{"PlayersInCyrillicWithQuotesAfterPackagers", L"pass_args_launcher.exe", cyrillic, true,
                       " -windowed -name \"\u0418\u0433\u0440\u044b \\\"\u0434\u0432\u0430\\\"\" -level 3",
                       {"-windowed", "-name", "\u0418\u0433\u0440\u044b \"\u0434\u0432\u0430\"", "-level", "3"}},
        // From the first argument on, as given: blanks inside and at the end too.
        arguments_case{"PlayersAsGivenAfterBlanks", L"pass_args_launcher.exe", L" \t-a  \"b  c\"  ", true,
                       " -windowed -a  \"b  c\"  ", {"-windowed", "-a", "b  c"}},
        arguments_case{"NoPlayersNothingAdded", L"pass_args_launcher.exe", L"", true, " -windowed", {"-windowed"}}),
    [](const testing::TestParamInfo<arguments_case>& info) { return info.param.name; });

}  // namespace
