# How a launcher starts its game: in which folder, with which arguments.
# Each check stops the configure with a message naming the setting, given
# as <setting> (the cache name for the packager's launcher).

# check_game_workdir(<value> <setting>): launcher, game, ./ (the install
# directory itself), or ./ and a folder inside it. Whether the archive holds
# that folder is checked with the archive's names
# (payload/check_settings.py).
function(check_game_workdir value setting)
    if(value STREQUAL "launcher" OR value STREQUAL "game" OR value STREQUAL "./")
        return()
    endif()
    # '/'-separated elements, without what would leave the install directory
    # or mean another place on Windows (a drive, a backslash's root).
    set(element "[^/\\\\:*?\"<>|\t\r\n]+")
    if(NOT value MATCHES "^\\./(${element}/)*${element}/?$" OR value MATCHES "/\\.\\.?(/|$)")
        message(FATAL_ERROR "${setting} must be launcher (the launcher's working directory), game (the folder "
                            "holding the game executable), ./ (the install directory itself) or ./ and a folder "
                            "inside the install directory that the archive holds, like ./bin ('/' between "
                            "folders, no '..'), not \"${value}\"")
    endif()
endfunction()

# check_game_args(<text> <setting>): text that goes on the game's command
# line as it stands, so it must be UTF-8 without control characters, and
# leave no quote open: an open quote would take in whatever follows (the
# player's arguments). The quotes are counted as the C run time reads them:
# a backslash escapes the quote after it, two backslashes are one.
function(check_game_args text setting)
    foreach(n 1 127 128 191 194 223 224 239 240 244)
        string(ASCII ${n} b${n})
    endforeach()
    set(next "[${b128}-${b191}]")
    set(utf8 "^([${b1}-${b127}]|[${b194}-${b223}]${next}|[${b224}-${b239}]${next}${next}|[${b240}-${b244}]${next}${next}${next})*$")
    if(NOT text MATCHES "${utf8}")
        message(FATAL_ERROR "${setting} is not UTF-8 text: give the arguments in UTF-8")
    endif()
    set(controls "")
    foreach(n RANGE 1 31)
        string(ASCII ${n} c)
        string(APPEND controls "${c}")
    endforeach()
    string(ASCII 127 c)
    if(text MATCHES "[${controls}${c}]")
        message(FATAL_ERROR "${setting} holds a control character (a line break or a tab, say), which the game "
                            "would get as it is: separate the arguments with spaces")
    endif()
    string(REPLACE "\\\\" "" bare "${text}")
    string(REPLACE "\\\"" "" bare "${bare}")
    string(REGEX REPLACE "[^\"]" "" quotes "${bare}")
    string(LENGTH "${quotes}" count)
    math(EXPR open "${count} % 2")
    if(open)
        message(FATAL_ERROR "${setting} leaves a quote open: ${text}\n"
                            "Close every quote; a backslash right before a quote escapes it "
                            "(write \"C:\\Saves\\\\\" for a folder that ends in one)")
    endif()
endfunction()

# check_switch(<value> <setting>): ON or OFF, in any of CMake's spellings.
function(check_switch value setting)
    string(TOUPPER "${value}" upper)
    if(NOT upper MATCHES "^(ON|OFF|TRUE|FALSE|YES|NO|Y|N|1|0)$")
        message(FATAL_ERROR "${setting} must be ON or OFF, not \"${value}\"")
    endif()
endfunction()
