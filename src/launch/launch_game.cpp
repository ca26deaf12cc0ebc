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
    std::string episode;
    if (!episode_map.empty())
        episode = " \"" + fs::to_narrow(fs::absolute(fs::to_path(episode_in_data))) + "\"";
    if (plain_exe_path)
        return "\"" + fs::to_narrow(fs::absolute(fs::to_path(exe_path))) + "\"" + episode;
    std::string directory = fs::to_narrow(start_dir);
    return "\"" + directory + "\\\\" + exe_path + "\"" + episode;
}

// The line is built narrow as ever and widened with the code page it was
// built in, as CreateProcessA would; the wide form carries the player's
// arguments in any language, whatever that code page holds.
std::wstring full_command_line(const std::wstring& player_arguments)
{
    std::wstring line = fs::to_path(game_command_line()).native();
    if (!game_args.empty())
        line += L" " + fs::to_path(game_args, CP_UTF8).native();
    if (!player_arguments.empty())
        line += L" " + player_arguments;
    return line;
}

// The name is read as the C run time and CommandLineToArgvW read argv[0]:
// to the closing quote when it begins with one, else to the first blank.
// A file name holds no quote, so nothing in it is escaped.
std::wstring arguments_after_name(const std::wstring& command_line)
{
    bool quoted = !command_line.empty() && command_line[0] == L'"';
    size_t at = quoted ? command_line.find(L'"', 1) : command_line.find_first_of(L" \t");
    if (at == std::wstring::npos)
        return L"";
    at += quoted;
    at = command_line.find_first_not_of(L" \t", at);
    return at == std::wstring::npos ? L"" : command_line.substr(at);
}

// What Windows says of an executable file that is no program it can run.
static bool is_damaged_image(DWORD code)
{
    return code == ERROR_BAD_EXE_FORMAT || code == ERROR_BAD_FORMAT || code == ERROR_INVALID_EXE_SIGNATURE
        || code == ERROR_EXE_MARKED_INVALID || code == ERROR_EXE_MACHINE_TYPE_MISMATCH;
}

// Empty for the launcher's own, which the game then inherits.
static std::wstring game_directory()
{
    if (workdir_in_data.empty())
        return L"";
    return fs::absolute(fs::to_path(workdir_in_data)).native();
}

void launch_game()
{
    std::wstring command_line = full_command_line(pass_args ? arguments_after_name(GetCommandLineW()) : L"");
    std::wstring directory = game_directory();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The executable is the first token, quoted and absolute: no argument
    // after it, the packager's or the player's, can name another program.
    // A game that cannot start (quarantined, a folder in its place, a path
    // too long) is said at once: watching for its windows would only keep
    // the player waiting for nothing.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
        DWORD code = GetLastError();
        // Its folder gone (deleted by hand) is not the executable's fault.
        const std::string& what = code == ERROR_DIRECTORY && !workdir_in_data.empty() ? workdir_in_data : exe_path;
        std::string reason = fs::reason_naming(code, what);
        if (is_damaged_image(code))
            throw damaged_game(message::could_not_start_game, what, reason);
        throw exce(message::could_not_start_game, what, reason);
    }
    // A game that ends within the pause has no windows left to stamp.
    WaitForSingleObject(process.hProcess, 250);
    watch_game_windows(process.dwProcessId, process.hProcess);
    if (wait_for_game)
        WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
