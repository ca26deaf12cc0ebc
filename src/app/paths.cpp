#include "app/paths.h"

#include "app/settings.h"
#include "app/tag_names.h"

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

const std::string data_dir = "./" DATA_DIR_BEFORE_TAG + tag + DATA_DIR_AFTER_TAG;
const std::string exe_path = data_dir + game_exe;
const std::string episode_in_data = DATA_DIR_BEFORE_TAG + tag + DATA_DIR_AFTER_TAG + episode_map;
const std::string temp_path = "./" TEMP_FILE_BEFORE_TAG + tag + TEMP_FILE_AFTER_TAG;
const std::string workdir_in_data = game_folder();
const std::string own_prefix = OWN_NAME_BEFORE_TAG + tag + OWN_NAME_AFTER_TAG;
const std::string record_path = data_dir + own_prefix + "record";
const std::string old_record_path = record_path + "_old";
const std::string game_partial_path = exe_path + ".partial";
const std::string partial_name = own_prefix + "partial";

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
