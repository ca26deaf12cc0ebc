// Starts the installed game on the episode, with the working directory's
// absolute path in its command line, in the folder and with the arguments
// the settings give, and gives its windows the launcher's icon while they
// appear. Raises exce when the game cannot be started.
#pragma once

#include "app/exce.h"

#include <string>

// "<start dir>\\<exe_path>" "<absolute episode map>", exactly; without the
// map's argument when there is no map.
std::string game_command_line();

// What the game gets: game_command_line(), then the packager's arguments
// and `player_arguments`, each after one space when there are any.
std::wstring full_command_line(const std::wstring& player_arguments);

// What follows the program's name on `command_line` (as GetCommandLineW
// gives it) and the spaces after it: "" when nothing does.
std::wstring arguments_after_name(const std::wstring& command_line);

// Raises damaged_game when Windows takes the installed executable for no
// program it can run (zeroed by a crash, cut short, made for another
// machine), exce when it cannot start the game otherwise.
struct damaged_game : exce {
    using exce::exce;
};
void launch_game();
