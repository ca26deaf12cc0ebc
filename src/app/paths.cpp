#include "app/paths.h"

// Made by the build for each launcher: the title may hold any text.
#include "window_title.h"

// One translation unit, so these are composed in the order written, each
// from values already in place, and start_dir last.
const std::string tag = LAUNCHER_TAG;
const std::string game_exe = LAUNCHER_GAME_EXE;
const std::string episode_map = LAUNCHER_EPISODE_MAP;
const std::string window_title = LAUNCHER_WINDOW_TITLE;
const bool update_in_place = LAUNCHER_UPDATE;

const std::string data_dir = "./!" + tag + "_data/";
const std::string exe_path = "./!" + tag + "_data/" + game_exe;
const std::string episode_in_data = "!" + tag + "_data/" + episode_map;
const std::string temp_path = "./~" + tag + "_temp";
const std::string record_path = data_dir + "~" + tag + "_record";
const std::string old_record_path = record_path + "_old";
const std::string partial_name = "~" + tag + "_partial";

const fs::path start_dir = fs::absolute(fs::to_path("."));
