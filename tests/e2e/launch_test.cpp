// The launcher with its game already installed: the exact command line, the
// working directory the game gets, and the failures that show a box.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstring>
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
                    // Outside any one code page but UTF-8's, which the manifest asks for.
                    folder_case{"Cyrillic", L"\u0418\u0433\u0440\u044b", nullptr},
                    folder_case{"Japanese", L"\u30b2\u30fc\u30e0 \u65e5\u672c", nullptr},
                    folder_case{"Emoji", L"play \U0001f3ae now", nullptr},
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

// Why Windows refuses to start what stands at the executable's place.
DWORD start_error(const std::wstring& exe)
{
    std::wstring command_line = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

// Anything at the executable's place counts as installed; a folder there
// cannot run, and that is said at once, not after the watch's 8 s. A
// temporary archive an earlier start left goes all the same.
TEST(GameThatCannotStart, FolderInItsPlaceIsReportedAtOnceWithoutInstallingAgain)
{
    std::wstring folder = make_scratch(L"broken_exe_folder");
    install_standin(folder);
    std::wstring exe = folder + L"\\!QMSH_data\\vant.exe";
    DeleteFileW(exe.c_str());
    CreateDirectoryW(exe.c_str(), nullptr);
    write_file(folder + L"\\~QMSH_temp", "left by an earlier run");
    DWORD code = start_error(exe);
    ASSERT_NE(code, static_cast<DWORD>(ERROR_SUCCESS));

    launch_result run = run_launcher(folder);

    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    // Windows' text may have the executable's name in it ("%1 is not a
    // valid Win32 application."): filled, never shown bare.
    const std::wstring exe_name = L"\"./!QMSH_data/./vant.exe\"";
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{L"could not start the game: " + filled(system_text(code), exe_name)
                                                   + L": " + exe_name});
    EXPECT_LT(run.seconds, 5.0) << "the launcher watched for a game that never started";
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    EXPECT_TRUE(file_exists(exe));
    EXPECT_FALSE(file_exists(record_file(folder)));
}

// A game whose own executable is no program: installed, then read and
// checked once more, and only then reported, once.
TEST(GameThatCannotStart, ExecutableThatStaysNoProgramAfterTheRepairIsReported)
{
    std::wstring folder = make_scratch(L"broken_exe_shipped");
    launch_result run = run_launcher(folder, L"", {}, 60000, L"broken_game_launcher.exe");

    std::wstring exe = folder + L"\\!QMSH_data\\vant.exe";
    const std::wstring exe_name = L"\"./!QMSH_data/./vant.exe\"";
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{L"could not start the game: "
                                                   + filled(system_text(start_error(exe)), exe_name) + L": " + exe_name});
    EXPECT_EQ(differences(folder, L"broken_game.zip", {}), std::vector<std::string>{});
}

}  // namespace
