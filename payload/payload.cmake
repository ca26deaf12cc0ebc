# The game archive a launcher carries: the packager's settings checked
# against it at configure, and the game folder packed into it at build
# time (cmake/launcher.cmake appends it to the program).

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PAYLOAD_TOOLS ${CMAKE_SOURCE_DIR}/payload)

# check_game_settings([GAME_DIR <folder> [EXCLUDE patterns...] | ZIP <zip>] TAG t
#                     GAME_EXE e [EPISODE_MAP m] [WORKDIR w] OUTPUT_NAME n ICON i
#                     [RESERVED prefix] [PLAYER_FILES patterns...]):
# stops the configure, before anything compiles, when a setting would fail
# the build or every player: a tag that cannot name the install folder (or
# none with the packager's own game), a file name or icon Windows would not
# take, a folder or archive that is missing, lacks the executable e, the
# map m (if any) or the folder w (when it is one, ./<folder>), has an executable that is no Windows program, a link that leads
# nowhere, a name beginning with the launcher's own prefix, or is more than
# a launcher can carry; a pattern of the player's files that names no file
# or the executable. It reads names, sizes and the program's header
# only: a second at most for 60,000 files. What it has to say of the folder
# (links out of it, files left out) it says as status lines.
function(check_game_settings)
    cmake_parse_arguments(PARSE_ARGV 0 game "" "GAME_DIR;ZIP;TAG;GAME_EXE;EPISODE_MAP;WORKDIR;OUTPUT_NAME;ICON;RESERVED"
                          "EXCLUDE;PLAYER_FILES")
    set(source "")
    if(game_GAME_DIR)
        set(source --game-dir ${game_GAME_DIR})
        list(TRANSFORM game_EXCLUDE PREPEND "--exclude=" OUTPUT_VARIABLE exclude)
        list(APPEND source ${exclude})
    elseif(game_ZIP)
        set(source --zip ${game_ZIP})
    endif()
    if(game_RESERVED)
        list(APPEND source --reserved ${game_RESERVED})
    endif()
    list(TRANSFORM game_PLAYER_FILES PREPEND "--player-file=" OUTPUT_VARIABLE player_files)
    list(APPEND source ${player_files})
    if(NOT "${game_EPISODE_MAP}" STREQUAL "")
        list(APPEND source --map ${game_EPISODE_MAP})
    endif()
    if(NOT "${game_WORKDIR}" STREQUAL "")
        list(APPEND source --workdir ${game_WORKDIR})
    endif()
    execute_process(
        COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/check_settings.py ${source} "--tag=${game_TAG}"
                "--game-exe=${game_GAME_EXE}"
                "--output-name=${game_OUTPUT_NAME}" "--icon=${game_ICON}"
        RESULT_VARIABLE failed OUTPUT_VARIABLE notes ERROR_VARIABLE problem)
    if(failed)
        message(FATAL_ERROR "${problem}")
    endif()
    string(STRIP "${notes}" notes)
    if(notes)
        string(REPLACE "\n" "\n-- " notes "${notes}")
        message(STATUS "${notes}")
    endif()
endfunction()

# pack_game_folder(<zip> <folder> [EXCLUDE patterns...] [ARGS pack.py options...] [DEPENDS ...]):
# packs <folder> into <zip> at build time, leaving out what the patterns
# name (see game_folder.py), and again whenever the folder is other than
# the last pack saw it.
function(pack_game_folder zip folder)
    cmake_parse_arguments(PARSE_ARGV 2 pack "" "" "EXCLUDE;ARGS;DEPENDS")
    list(TRANSFORM pack_EXCLUDE PREPEND "--exclude=" OUTPUT_VARIABLE exclude)
    get_filename_component(out_dir ${zip} DIRECTORY)
    file(MAKE_DIRECTORY ${out_dir})
    # Every build walks the folder, but rewrites the manifest of the walk
    # (names, sizes, times) only when it differs; only then is the folder
    # packed again. A time stamp that moved back counts, as in a file that a
    # new build of the game, unpacked with its own times, replaced: "newer
    # than the archive" would miss it. The walk depends on an output that is
    # never made, so it runs every time, and ninja and make look at the
    # manifest's time again after it.
    set(always ${zip}.walk-always)
    set_source_files_properties(${always} PROPERTIES SYMBOLIC TRUE)
    add_custom_command(OUTPUT ${always} COMMAND ${CMAKE_COMMAND} -E true COMMENT "Looking for changes in ${folder}" VERBATIM)
    add_custom_command(
        OUTPUT ${zip}.manifest
        COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/game_folder.py ${exclude} ${folder} ${zip}.manifest
        DEPENDS ${always}
        COMMENT "Comparing ${folder} with the last pack"
        VERBATIM)
    add_custom_command(
        OUTPUT ${zip}
        COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/pack.py ${exclude} ${pack_ARGS} ${folder} ${zip}
        DEPENDS ${zip}.manifest ${pack_DEPENDS}
                ${PAYLOAD_TOOLS}/pack.py ${PAYLOAD_TOOLS}/game_folder.py ${PAYLOAD_TOOLS}/zip_format.py
        COMMENT "Packing ${folder}"
        VERBATIM)
endfunction()
