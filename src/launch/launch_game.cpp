#include "launch/launch_game.h"

#include "app/exce.h"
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
    // A game that cannot start (quarantined, a folder in its place, a path
    // too long) is said at once: watching for its windows would only keep
    // the player waiting for nothing.
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        DWORD code = GetLastError();
        throw exce("could not start the game: " + fs::system_text(code) + ": \"" + exe_path + "\"");
    }
    Sleep(250);
    watch_game_windows(process.dwProcessId);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
