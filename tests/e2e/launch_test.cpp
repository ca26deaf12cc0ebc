// The launcher with its game already installed: the exact command line, the
// working directory the game gets, and the failures that show a box.
#include "driver.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct folder_case {
    const char* name;
    const wchar_t* folder;
    const char* command_line;  // null: composed from the folder
};

void PrintTo(const folder_case& c, std::ostream* out)
{
    *out << c.name;
}

class GameStart : public testing::TestWithParam<folder_case> {};

TEST_P(GameStart, CommandLineIsExactAndGameRunsInTheWorkingDirectory)
{
    std::wstring folder = make_scratch(GetParam().folder);
    install_standin(folder);

    launch_result run = run_launcher(folder);
    game_record game = read_record(folder, "map");
    end_game(game);

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    std::string expected = GetParam().command_line ? GetParam().command_line : expected_command_line(folder);
    EXPECT_EQ(game.value("cmdline"), expected);
    EXPECT_EQ(game.value("cwd"), utf8(folder));
    EXPECT_EQ(game.value("map"), "1") << "the game could not read the episode map it was given";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, GameStart,
    testing::Values(folder_case{"Plain", L"plain", nullptr}, folder_case{"Spaces", L"My Games\\Drop", nullptr},
                    folder_case{"DriveRoot", L"Q:\\",
                                "\"Q:\\\\\\./!QMSH_data/./vant.exe\" \"Q:\\!QMSH_data\\worlds\\Quillmarsh\\Quillmarsh.map\""}),
    [](const testing::TestParamInfo<folder_case>& info) { return info.param.name; });

TEST(GameStartArguments, ArgumentsGivenToTheLauncherChangeNothing)
{
    std::wstring folder = make_scratch(L"arguments");
    install_standin(folder);

    launch_result run = run_launcher(folder, L"--install \"other dir\" /x C:\\elsewhere.map");
    game_record game = read_record(folder, "map");
    end_game(game);

    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(game.value("cmdline"), expected_command_line(folder));
}

TEST(GameStartFastPath, FolderAtTheExecutablesPlaceCountsAsInstalled)
{
    std::wstring folder = make_scratch(L"folder_exe");
    CreateDirectoryW((folder + L"\\!QMSH_data").c_str(), nullptr);
    CreateDirectoryW((folder + L"\\!QMSH_data\\vant.exe").c_str(), nullptr);
    write_file(folder + L"\\~QMSH_temp", "left by an earlier run");

    launch_result run = run_launcher(folder);

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty()) << utf8(run.boxes.empty() ? L"" : run.boxes[0]);
    EXPECT_EQ(read_file(folder + L"\\~QMSH_temp"), "left by an earlier run");
    EXPECT_TRUE(file_exists(folder + L"\\!QMSH_data\\vant.exe"));
}

TEST(GameStartFastPath, GameThatCannotRunEndsSilently)
{
    std::wstring folder = make_scratch(L"broken_exe");
    install_standin(folder);
    write_file(folder + L"\\!QMSH_data\\vant.exe", "this is not a program");

    launch_result run = run_launcher(folder);

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_FALSE(file_exists(record_file(folder)));
}

// A character the ANSI code page cannot hold, found at run time: Wine's
// code page follows the host's locale.
std::wstring unrepresentable_character()
{
    for (const wchar_t* candidate : {L"\u6f22", L"\u0436", L"\u0100", L"\u20ac"}) {
        char narrow[8];
        BOOL defaulted = FALSE;
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, candidate, 1, narrow, 8, nullptr, &defaulted);
        if (defaulted)
            return candidate;
    }
    return L"";
}

TEST(GameStartFailure, WorkingDirectoryOutsideTheCodePageShowsTheConversionFailure)
{
    std::wstring character = unrepresentable_character();
    ASSERT_FALSE(character.empty()) << "no test character falls outside code page " << GetACP();
    std::wstring folder = make_scratch(L"Drop " + character);
    install_standin(folder);

    launch_result run = run_launcher(folder);

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0], system_text(ERROR_NO_UNICODE_TRANSLATION));
    Sleep(500);
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";
    EXPECT_TRUE(file_exists(folder + L"\\!QMSH_data\\vant.exe"));
}

}  // namespace
