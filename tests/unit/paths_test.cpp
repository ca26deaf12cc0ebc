// The paths composed before WinMain, and the game's command line built from them.
#include "app/paths.h"
#include "launch/launch_game.h"

#include <gtest/gtest.h>

namespace {

std::string utf8_of(const std::wstring& text)
{
    return fs::to_utf8(fs::path(text));
}

TEST(LauncherPaths, AreComposedExactly)
{
    EXPECT_EQ(data_dir, "./!QMSH_data/");
    EXPECT_EQ(exe_path, "./!QMSH_data/./vant.exe");
    EXPECT_EQ(episode_in_data, "!QMSH_data/./worlds/Quillmarsh/Quillmarsh.map");
    EXPECT_EQ(temp_path, "./~QMSH_temp");
}

TEST(LauncherPaths, StartDirIsTheWorkingDirectoryAtStartUp)
{
    wchar_t here[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, here);
    EXPECT_EQ(start_dir.native(), here);
}

TEST(GameCommandLine, JoinsStartDirExecutableAndAbsoluteEpisode)
{
    std::string dir = fs::to_narrow(start_dir);
    EXPECT_EQ(game_command_line(), "\"" + dir + "\\\\./!QMSH_data/./vant.exe\" \"" + dir
                                       + "\\!QMSH_data\\worlds\\Quillmarsh\\Quillmarsh.map\"");
}

// The player's arguments begin after the launcher's name as the C run time
// reads argv[0]: to the closing quote, or unquoted to the first blank.
TEST(LauncherArguments, AreWhatFollowsTheNameAndItsBlanks)
{
    const struct {
        const wchar_t* command_line;
        const wchar_t* arguments;
    } cases[] = {
        {L"\"C:\\My Games\\launcher.exe\" -windowed", L"-windowed"},
        {L"\"C:\\My Games\\launcher.exe\"", L""},
        {L"\"C:\\My Games\\launcher.exe\"   ", L""},
        {L"launcher.exe -a \"b c\"", L"-a \"b c\""},
        {L"launcher.exe\t\t-a  b  ", L"-a  b  "},
        {L"C:\\Games\\launcher.exe", L""},
        {L"\"C:\\My Games\\launcher.exe\"-x", L"-x"},
        {L"\"C:\\My Games\\launcher.exe", L""},
        {L"\"C:\\\u0418\u0433\u0440\u044b\\launcher.exe\" \u0434\u0432\u0430 \"\u0442\u0440\u0438\"",
         L"\u0434\u0432\u0430 \"\u0442\u0440\u0438\""},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(arguments_after_name(c.command_line), c.arguments) << utf8_of(c.command_line);
}

}  // namespace
