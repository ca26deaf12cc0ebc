#include "launch/launch_game.h"

#include "app/fs.h"
#include "app/paths.h"
#include "launch/watch_game_windows.h"

#include <windows.h>

std::string game_command_line()
{
    // The episode is converted first: when both conversions would fail, its
    // failure is the one reported.
    std::string episode = fs::to_narrow(fs::absolute(fs::to_path(episode_in_data)));
    std::string directory = fs::to_narrow(start_dir);
    return "\"" + directory + "\\\\" + exe_path + "\" \"" + episode + "\"";
}

void launch_game()
{
    std::string command_line = game_command_line();
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A game that cannot start is not reported: the launcher just ends.
    CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                   &process);
    Sleep(250);
    watch_game_windows(process.dwProcessId);
    if (process.hProcess) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}
