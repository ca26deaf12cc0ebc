// Starts the installed game on the episode, with the working directory's
// absolute path in its command line, and gives its windows the launcher's
// icon while they appear. Raises exce when the game cannot be started.
#pragma once

#include <string>

// "<start dir>\\<exe_path>" "<absolute episode map>", exactly.
std::string game_command_line();
void launch_game();
