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
// Whether a start checks the install against the archive it carries and
// brings it up to date, keeping the player's files.
extern const bool update_in_place;
// How the game is started: in which folder ("launcher", "game", or
// "./<folder>" inside the install directory), with which text after the
// map's argument (UTF-8, quoted by the packager as Windows programs expect),
// and whether the launcher's own arguments follow. An empty episode_map
// means no map argument.
extern const std::string game_workdir;
extern const std::string game_args;
extern const bool pass_args;
// Whether the game's executable opens its command line as Windows starts
// programs (absolute, '\\'-separated, no "." elements: a game's own build),
// or in the exact form of the working directory and exe_path (the demo's).
extern const bool plain_exe_path;
// Whether the launcher ends only when the game does, so that whatever
// started it (a store, a script) sees the game's life.
extern const bool wait_for_game;

extern const std::string data_dir;         // "./!QMSH_data/"
extern const std::string exe_path;         // "./!QMSH_data/./vant.exe"
extern const std::string episode_in_data;  // "!QMSH_data/./worlds/Quillmarsh/Quillmarsh.map"
extern const std::string temp_path;        // "./~QMSH_temp"
// The game's working directory: "" for the launcher's own, else
// "./!QMSH_data/./" (game, for ./vant.exe) or "./!QMSH_data/./bin" (./bin).
extern const std::string workdir_in_data;
// The launcher's own names in the install directory: they begin with
// own_prefix ("~QMSH_"), which the build refuses in entry names.
extern const std::string own_prefix;
extern const std::string record_path;      // "./!QMSH_data/~QMSH_record"
extern const std::string old_record_path;  // "./!QMSH_data/~QMSH_record_old"
// The game executable's name while it is written, renamed to exe_path once
// the last entry is in: "./!QMSH_data/./vant.exe.partial".
extern const std::string game_partial_path;
extern const std::string partial_name;     // "~QMSH_partial", a file being written, beside its place

// The absolute working directory, captured once at start-up.
extern const fs::path start_dir;
