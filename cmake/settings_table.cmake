# Every setting a packager can give, once: its name, type, default, help
# and the check its value must pass. The cache declarations come from here
# (declare_setting), and so do the checks (check_setting); the table of
# settings in docs/packaging.md is compared with it by a test
# (tests/payload/test_settings_table.py, through print_settings.cmake).
#
#   launcher_setting(<name> <type> <default> <help> <check>)
# <type>: a cache type; BOOL settings are options. <check>: what judges
# the value, once the defaults of a game of the packager's are in place:
#   switch   ON or OFF in any of CMake's spellings (check_switch)
#   version  four numbers of 0 to 65535 (check_launcher_version)
#   workdir  launcher, game, ./ or ./<folder> (check_game_workdir)
#   args     UTF-8 text for a command line (check_game_args)
#   game     judged with the game it names (payload/check_settings.py)
#   text     any text

# The settings of a launcher that is given none: the demo's.
set(LAUNCHER_DEFAULTS TAG QMSH GAME_EXE ./vant.exe EPISODE_MAP ./worlds/Quillmarsh/Quillmarsh.map
    PRODUCT_NAME Quillmarsh VERSION 1.0.0.0 GAME_WORKDIR launcher)
cmake_parse_arguments(demo "" "TAG;GAME_EXE;EPISODE_MAP;PRODUCT_NAME;VERSION;GAME_WORKDIR" "" ${LAUNCHER_DEFAULTS})

set(LAUNCHER_SETTINGS "")
macro(launcher_setting name type default help check)
    list(APPEND LAUNCHER_SETTINGS ${name})
    set(${name}_TYPE ${type})
    set(${name}_DEFAULT "${default}")
    set(${name}_HELP "${help}")
    set(${name}_CHECK ${check})
endmacro()

# Which game: declared before the others (cmake/settings.cmake).
launcher_setting(LAUNCHER_PAYLOAD_ZIP FILEPATH "" "A ZIP archive of the game to embed byte for byte" game)
launcher_setting(LAUNCHER_GAME_DIR PATH "" "A folder holding the game, packed into the archive at build time" game)
# What the launcher installs and starts, relative to the install directory.
launcher_setting(LAUNCHER_TAG STRING ""
    "Short tag naming the install directory and the temporary file; required with a game of your own, the demo's without"
    game)
launcher_setting(LAUNCHER_GAME_EXE STRING "${demo_GAME_EXE}"
    "The game's executable, relative to the install directory" game)
launcher_setting(LAUNCHER_EPISODE_MAP STRING "${demo_EPISODE_MAP}"
    "The episode's map file, relative to the install directory; empty: the game gets no map argument" game)
# How the game is started: in which folder, with which arguments after the
# map's.
launcher_setting(LAUNCHER_GAME_WORKDIR STRING ""
    "The game's working directory: launcher (the launcher's), game (the folder holding the game executable), ./ (the install directory) or ./<folder> inside it; empty: game for a game of your own, launcher for the demo"
    workdir)
launcher_setting(LAUNCHER_GAME_ARGS STRING ""
    "Text added to the game's command line after the map's argument, as it stands (quoted as Windows programs expect)"
    args)
launcher_setting(LAUNCHER_PASS_ARGS BOOL OFF
    "The launcher's own arguments, exactly as given, go at the end of the game's command line" switch)
launcher_setting(LAUNCHER_WAIT_FOR_GAME BOOL OFF
    "The launcher ends when the game does, so that a store or a script that waits for it sees the game's life" switch)
launcher_setting(LAUNCHER_UPDATE BOOL OFF
    "A later launcher in the same folder updates the install in place, keeping the player's files; off: a start looks at the game executable alone"
    switch)
# What the game folder holds and what becomes the player's.
launcher_setting(LAUNCHER_PLAYER_FILES STRING ""
    "Patterns of shipped files that become the player's once installed (configs, a default save), relative to the install directory (* within a folder, ** across folders): installed when missing, never replaced or removed by an update or a repair"
    game)
launcher_setting(LAUNCHER_GAME_EXCLUDE STRING ""
    "Patterns of the files in LAUNCHER_GAME_DIR to leave out, relative to it (* within a folder, ** across folders); .git/, .svn/, .hg/, .DS_Store and Thumbs.db are left out always"
    game)
# The launcher's file, and what Explorer shows under its properties.
launcher_setting(LAUNCHER_ICON FILEPATH ""
    "The launcher's icon (.ico), also put on the game's windows; empty: the game's own (its program's first icon), else a plain one; the demo's for the demo"
    game)
launcher_setting(LAUNCHER_OUTPUT_NAME STRING ""
    "The launcher's file name; .exe is added when it does not end in it; empty: the game folder's (or archive's) name, launcher for the demo"
    game)
launcher_setting(LAUNCHER_PRODUCT_NAME STRING ""
    "The product name in the launcher's version resource; empty: the output name without .exe, the demo's for the demo"
    text)
launcher_setting(LAUNCHER_VERSION STRING "${demo_VERSION}"
    "The launcher's file and product version: four numbers of 0 to 65535 joined by dots" version)
launcher_setting(LAUNCHER_COMPANY STRING "" "The company name in the launcher's version resource" text)
launcher_setting(LAUNCHER_DESCRIPTION STRING ""
    "The launcher's file description; empty: the product name followed by \" launcher\"" text)
launcher_setting(LAUNCHER_COPYRIGHT STRING "" "The copyright notice in the launcher's version resource" text)
launcher_setting(LAUNCHER_WINDOW_TITLE STRING ""
    "The loading window's title (UTF-8); empty: the product name, none for the demo" text)
# Signing, as the launcher is linked.
launcher_setting(LAUNCHER_SIGN_PKCS12 FILEPATH ""
    "A code-signing certificate and key (.p12/.pfx) to sign the launcher with; its password comes from LAUNCHER_SIGN_PASSWORD in the environment of the build"
    text)
launcher_setting(LAUNCHER_SIGN_TIMESTAMP_URL STRING "" "An RFC 3161 time-stamping server for the signature" text)

# declare_setting(<name>): the cache entry of setting <name>, as the table
# gives it.
function(declare_setting name)
    if(${name}_TYPE STREQUAL "BOOL")
        option(${name} "${${name}_HELP}" ${${name}_DEFAULT})
    else()
        set(${name} "${${name}_DEFAULT}" CACHE ${${name}_TYPE} "${${name}_HELP}")
    endif()
endfunction()

# check_setting(<name> <value>): stops the configure when <value>, what
# setting <name> came to, fails the setting's check; the checks of kind
# game run with the game (check_game_settings).
function(check_setting name value)
    set(check ${${name}_CHECK})
    if(check STREQUAL "switch")
        check_switch("${value}" ${name})
    elseif(check STREQUAL "version")
        check_launcher_version(numbers "${value}" ${name})
    elseif(check STREQUAL "workdir")
        check_game_workdir("${value}" ${name})
    elseif(check STREQUAL "args")
        check_game_args("${value}" ${name})
    endif()
endfunction()
