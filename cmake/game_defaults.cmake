# What the settings left empty become. The demo keeps its own: launcher.exe,
# "Quillmarsh", its icon, no title, the game started in the launcher's
# folder. A game of the packager's takes its defaults from the game, never
# from the demo: it starts in its executable's folder (where most games
# look for their files), the launcher is named after the game's folder (or
# archive), the product after the launcher, the loading window after the
# product, and the icon is the game's own when its program has one.

# game_defaults(<packager game ON|OFF>): sets launcher_game_workdir,
# launcher_output_name, launcher_product_name, launcher_window_title and
# launcher_icon, saying in status lines what a packager's build took from
# the game.
function(game_defaults packager)
    cmake_parse_arguments(demo "" "TAG;GAME_EXE;EPISODE_MAP;PRODUCT_NAME;VERSION;GAME_WORKDIR" "" ${LAUNCHER_DEFAULTS})
    set(workdir "${LAUNCHER_GAME_WORKDIR}")
    set(output "${LAUNCHER_OUTPUT_NAME}")
    set(product "${LAUNCHER_PRODUCT_NAME}")
    set(title "${LAUNCHER_WINDOW_TITLE}")
    set(icon "${LAUNCHER_ICON}")
    if(NOT packager)
        foreach(setting workdir:${demo_GAME_WORKDIR} output:launcher product:${demo_PRODUCT_NAME}
                        icon:${LAUNCHER_DEFAULT_ICON})
            string(REPLACE ":" ";" pair "${setting}")
            list(GET pair 0 name)
            list(GET pair 1 value)
            if("${${name}}" STREQUAL "")
                set(${name} "${value}")
            endif()
        endforeach()
    else()
        if("${workdir}" STREQUAL "")
            set(workdir game)
            message(STATUS "LAUNCHER_GAME_WORKDIR: game, the folder of the game's executable, where most games "
                           "look for their files (launcher starts it in the launcher's folder)")
        endif()
        if("${output}" STREQUAL "")
            if(LAUNCHER_GAME_DIR)
                string(REGEX REPLACE "/+$" "" folder "${LAUNCHER_GAME_DIR}")
                get_filename_component(output "${folder}" NAME)
            else()
                get_filename_component(output "${LAUNCHER_PAYLOAD_ZIP}" NAME_WE)
            endif()
            message(STATUS "LAUNCHER_OUTPUT_NAME: ${output}, the game's name")
        endif()
        if("${product}" STREQUAL "")
            string(REGEX REPLACE "\\.[eE][xX][eE]$" "" product "${output}")
        endif()
        if("${title}" STREQUAL "")
            set(title "${product}")
        endif()
        if("${icon}" STREQUAL "")
            game_icon(icon)
        endif()
    endif()
    set(launcher_game_workdir "${workdir}" PARENT_SCOPE)
    set(launcher_output_name "${output}" PARENT_SCOPE)
    set(launcher_product_name "${product}" PARENT_SCOPE)
    set(launcher_window_title "${title}" PARENT_SCOPE)
    set(launcher_icon "${icon}" PARENT_SCOPE)
endfunction()

# game_icon(<var>): the icon of the game's program (its first icon group),
# written to the build folder when it differs from the one there, or the
# launcher's plain icon when the program has none.
function(game_icon var)
    if(LAUNCHER_GAME_DIR)
        set(source --game-dir ${LAUNCHER_GAME_DIR})
    else()
        set(source --zip ${LAUNCHER_PAYLOAD_ZIP})
    endif()
    set(icon ${CMAKE_BINARY_DIR}/game-icon.ico)
    execute_process(COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/game_icon.py ${source}
                            "--game-exe=${LAUNCHER_GAME_EXE}" ${icon}.new
                    RESULT_VARIABLE none ERROR_VARIABLE why OUTPUT_QUIET)
    if(none)
        string(STRIP "${why}" why)
        message(STATUS "LAUNCHER_ICON: the launcher's plain icon (${why})")
        set(${var} ${CMAKE_SOURCE_DIR}/res/plain.ico PARENT_SCOPE)
        return()
    endif()
    # Copied only when it changed: a new file would build the launcher again.
    file(COPY_FILE ${icon}.new ${icon} ONLY_IF_DIFFERENT)
    file(REMOVE ${icon}.new)
    message(STATUS "LAUNCHER_ICON: the game's own, from ${LAUNCHER_GAME_EXE}")
    set(${var} ${icon} PARENT_SCOPE)
endfunction()
