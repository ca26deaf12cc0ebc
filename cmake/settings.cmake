# The packager's settings as a whole: which game the launcher carries, a
# configure for another game starting from the defaults, and a LAUNCHER_*
# name that no setting declares (a misspelling) stopping the configure.

# What CMake gives a variable set with -D until the project declares it
# with set(... CACHE) or option(); a -D without a type has no type until then.
set(command_line_help "No help, variable specified on the command line.")

function(declare_game_source_settings)
    declare_setting(LAUNCHER_PAYLOAD_ZIP)
    declare_setting(LAUNCHER_GAME_DIR)
endfunction()

# declare_game_source(): declares the game the launcher carries, an archive
# as it is (LAUNCHER_PAYLOAD_ZIP) or a folder packed at build time
# (LAUNCHER_GAME_DIR); with neither, the demo. A configure whose game is
# not the last configure's resets every LAUNCHER_* setting it does not
# give, as scripts/package starts from nothing: no name, tag or icon of the
# last game stays in the cache to be built into this one. Called before any
# other setting is declared, while the settings this command line gives
# are still those of no type or of the command line's help.
function(declare_game_source)
    get_cmake_property(cached CACHE_VARIABLES)
    set(not_given "")
    foreach(name IN LISTS cached)
        get_property(type CACHE ${name} PROPERTY TYPE)
        get_property(help CACHE ${name} PROPERTY HELPSTRING)
        if(name MATCHES "^LAUNCHER_" AND NOT type STREQUAL "UNINITIALIZED" AND NOT help STREQUAL command_line_help)
            list(APPEND not_given ${name})
        endif()
    endforeach()
    # Declared first, so that a relative path given is compared as the
    # absolute one the cache keeps.
    declare_game_source_settings()
    set(game "${LAUNCHER_GAME_DIR}|${LAUNCHER_PAYLOAD_ZIP}")
    # The last game's launcher goes with it, or the build folder would show
    # two games' launchers side by side, the old one under the new one's name
    # or its own.
    set(last_launcher ${CMAKE_BINARY_DIR}/launcher-path.txt)
    if(DEFINED CACHE{launcher_configured_game} AND NOT game STREQUAL "$CACHE{launcher_configured_game}"
       AND EXISTS ${last_launcher})
        file(STRINGS ${last_launcher} last_exe LIMIT_COUNT 1)
        if(last_exe AND EXISTS "${last_exe}")
            file(REMOVE "${last_exe}")
            message(STATUS "Another game than the last configure's: its launcher ${last_exe} is removed")
        endif()
    endif()
    if(DEFINED CACHE{launcher_configured_game} AND NOT game STREQUAL "$CACHE{launcher_configured_game}"
       AND not_given)
        foreach(name IN LISTS not_given)
            unset(${name} CACHE)
        endforeach()
        declare_game_source_settings()
        list(JOIN not_given ", " names)
        message(STATUS "Another game than the last configure's: back to their defaults go ${names}")
    endif()
    set(launcher_configured_game "${game}" CACHE INTERNAL "The game of the last configure")
endfunction()

# refuse_unknown_settings(): stops the configure at a LAUNCHER_* variable
# (in any case) that no setting declares, naming the settings nearest to
# it: a misspelt setting would otherwise leave the real one at its default
# in silence. Called once every setting is declared. The variable is
# dropped from the cache, so that a configure with the right name does not
# meet it again.
function(refuse_unknown_settings)
    get_cmake_property(cached CACHE_VARIABLES)
    set(known "")
    set(unknown "")
    foreach(name IN LISTS cached)
        string(TOUPPER "${name}" upper)
        get_property(type CACHE ${name} PROPERTY TYPE)
        # A password given to CMake is refused with a message of its own
        # (cmake/sign.cmake); what the project keeps for itself is no setting.
        if(NOT upper MATCHES "^LAUNCHER_" OR name STREQUAL "LAUNCHER_SIGN_PASSWORD" OR type STREQUAL "INTERNAL")
        elseif(type STREQUAL "UNINITIALIZED")
            list(APPEND unknown --unknown=${name})
            unset(${name} CACHE)
        else()
            list(APPEND known --known=${name})
        endif()
    endforeach()
    if(unknown)
        execute_process(COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/check_settings.py ${unknown} ${known}
                        ERROR_VARIABLE problem)
        message(FATAL_ERROR "${problem}")
    endif()
endfunction()
