// Starts the installed game on the episode, with the working directory's
// absolute path in its command line, and returns once it is on its way.
#pragma once

#include <string>

// "<start dir>\\<exe_path>" "<absolute episode map>", exactly.
std::string game_command_line();
void launch_game();
