#include "app/paths.h"
#include "app/tag_names.h"

#include "app/settings.h"

// Called while the paths are composed, once data_dir is in place.
static std::string game_folder();

// One translation unit, so these are composed in the order written, each
// from values already in place, and start_dir last.
const std::string tag = built_settings.tag;
const std::string game_exe = built_settings.game_exe;
const std::string episode_map = built_settings.episode_map;
const std::string window_title = built_settings.window_title;
const bool update_in_place = built_settings.update_in_place;
const std::string game_workdir = built_settings.game_workdir;
const std::string game_args = built_settings.game_args;
const bool pass_args = built_settings.pass_args;
const bool plain_exe_path = built_settings.plain_exe_path;
const bool wait_for_game = built_settings.wait_for_game;

const std::string data_dir = "./" TAG_DATA_DIR(LAUNCHER_TAG);
const std::string exe_path = "./!" + tag + "_data/" + game_exe;
const std::string episode_in_data = "!" + tag + "_data/" + episode_map;
const std::string temp_path = "./" TAG_TEMP_FILE(LAUNCHER_TAG);
const std::string workdir_in_data = game_folder();
const std::string record_path = data_dir + "~" + tag + "_record";
const std::string old_record_path = record_path + "_old";
const std::string game_partial_path = exe_path + ".partial";
const std::string partial_name = "~" + tag + "_partial";

const fs::path start_dir = fs::absolute(fs::to_path("."));

static std::string game_folder()
{
    if (game_workdir == "launcher")
        return "";
    // The executable's own folder, as far as its last '/' ("./" for "./vant.exe").
    if (game_workdir == "game")
        return data_dir + game_exe.substr(0, game_exe.rfind('/') + 1);
    return data_dir + game_workdir;
}
