// The paths composed before WinMain, and the game's command line built from them.
#include "app/paths.h"
#include "launch/launch_game.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
