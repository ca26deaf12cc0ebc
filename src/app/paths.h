// What the launcher installs and starts, and where: the compiled-in
// settings and the paths composed from them before WinMain runs. All
// relative paths are narrow, '/'-separated and never normalised.
#pragma once

#include "app/fs.h"

#include <string>

extern const std::string tag;
extern const std::string game_exe;
extern const std::string episode_map;
extern const std::string window_title;     // the loading window's, UTF-8; "" for none

extern const std::string data_dir;         // "./!QMSH_data/"
extern const std::string exe_path;         // "./!QMSH_data/./vant.exe"
extern const std::string episode_in_data;  // "!QMSH_data/./worlds/Quillmarsh/Quillmarsh.map"
extern const std::string temp_path;        // "./~QMSH_temp"

// The absolute working directory, captured once at start-up.
extern const fs::path start_dir;
