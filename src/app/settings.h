// The settings a launcher is built with, as its build wrote them (one small
// source file of each launcher's own); paths.cpp composes from them the
// values the rest of the launcher runs on (paths.h). Constants only, so
// they are in place before any code runs.
#pragma once

struct build_settings {
    const char* tag;
    const char* game_exe;
    const char* episode_map;
    const char* window_title;
    bool update_in_place;
    const char* game_workdir;
    const char* game_args;
    bool pass_args;
    bool plain_exe_path;
    bool wait_for_game;
};

extern const build_settings built_settings;
