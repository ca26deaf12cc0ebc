# What a launcher is made of: the code every launcher shares, its icon and
# manifest, its settings, the archive it carries and its version resource.
# add_launcher() puts them together; everything else here serves it, and
# the in-process tests take launcher_settings() and add_payload() alone.

# Every player downloads the launcher: sections nothing uses are left out
# of the release program (the size flag itself is the build type's).
set(LAUNCHER_SECTION_OPTIONS $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)
if(TARGET minizip_unzip)
    target_compile_options(minizip_unzip PRIVATE ${LAUNCHER_SECTION_OPTIONS})
endif()

add_library(launcher_core STATIC
    src/app/fs.cpp
    src/app/fs_text.cpp
    src/app/fs_wait.cpp
    src/app/messages.cpp
    src/app/paths.cpp
    src/app/state.cpp
    src/app/steady_clock.cpp
    src/install/clear_way.cpp
    src/install/entry_name.cpp
    src/install/entry_plan.cpp
    src/install/extract_payload.cpp
    src/install/install_lock.cpp
    src/install/install_record.cpp
    src/install/install_state.cpp
    src/install/install_view.cpp
    src/install/check_payload.cpp
    src/install/left_overs.cpp
    src/install/payload.cpp
    src/install/payload_facts.cpp
    src/install/make_parents.cpp
    src/install/progress.cpp
    src/install/spill_payload.cpp
    src/ui/loading_window.cpp
    src/launch/launch_game.cpp
    src/launch/watch_game_windows.cpp
)
target_include_directories(launcher_core PUBLIC src)
target_compile_options(launcher_core PRIVATE ${LAUNCHER_SECTION_OPTIONS})
target_link_libraries(launcher_core PUBLIC minizip::unzip user32_delay comctl32_delay advapi32_delay)

# The entry point and the installation's sequence, the only code that knows
# the loading window: the same in every launcher whatever its settings and
# archive.
add_library(launcher_main OBJECT src/start/main.cpp src/start/install_game.cpp src/start/terminate.cpp)
target_link_libraries(launcher_main PRIVATE launcher_core)
target_compile_options(launcher_main PRIVATE ${LAUNCHER_SECTION_OPTIONS})

# Icon resource 1 and the manifest, made for each program from
# res/launcher.rc.in: the icon is a setting of each launcher.
set(LAUNCHER_MANIFEST "${CMAKE_SOURCE_DIR}/res/launcher.manifest")
set(LAUNCHER_DEFAULT_ICON "${CMAKE_SOURCE_DIR}/res/launcher.ico")

include(${CMAKE_CURRENT_LIST_DIR}/game_start.cmake)


# own_name_prefix(<out> <tag>): the beginning of the names the launcher
# keeps for its own in the install directory, "~<tag>_" (its record, and
# the files it writes beside their place), as src/app/tag_names.h spells it.
function(own_name_prefix out tag)
    set(${out} "~${tag}_" PARENT_SCOPE)
endfunction()

# launcher_resources(<target> <icon>): the resource file of <target>, listed
# by every program that loads the icon from its own module (the launchers,
# the tests of the window watch).
function(launcher_resources target icon)
    set(LAUNCHER_ICON ${icon})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/res/launcher.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${icon};${LAUNCHER_MANIFEST}")
    target_sources(${target} PRIVATE ${rc})
endfunction()

# launcher_settings(<name> [TAG t] [GAME_EXE e] [EPISODE_MAP m] [WINDOW_TITLE w] [UPDATE on|off]
#                   [GAME_WORKDIR d] [GAME_ARGS a] [PASS_ARGS on|off]
#                   [PLAIN_EXE_PATH on|off] [WAIT_FOR_GAME on|off]):
# the object library <name> holding the settings, one small source file
# written from them. Each launcher has its own, so that the tests'
# launchers keep their settings whatever a packager sets for his; the code
# that reads them (launcher_core) is built once for all.
function(launcher_settings name)
    cmake_parse_arguments(PARSE_ARGV 1 set ""
        "TAG;GAME_EXE;EPISODE_MAP;WINDOW_TITLE;UPDATE;GAME_WORKDIR;GAME_ARGS;PASS_ARGS;PLAIN_EXE_PATH;WAIT_FOR_GAME" "")
    foreach(switch UPDATE PASS_ARGS PLAIN_EXE_PATH WAIT_FOR_GAME)
        set(${switch} false)
        if(set_${switch})
            set(${switch} true)
        endif()
    endforeach()
    foreach(text TAG GAME_EXE EPISODE_MAP WINDOW_TITLE GAME_WORKDIR GAME_ARGS)
        cxx_string(${text} "${set_${text}}")
    endforeach()
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}/settings.cpp)
    file(CONFIGURE OUTPUT ${source}
         CONTENT "// Made by the build: this launcher's settings.
#include \"app/settings.h\"

extern const build_settings built_settings = {
    \"@TAG@\",  // tag
    \"@GAME_EXE@\",  // game_exe
    \"@EPISODE_MAP@\",  // episode_map
    \"@WINDOW_TITLE@\",  // window_title
    @UPDATE@,  // update_in_place
    \"@GAME_WORKDIR@\",  // game_workdir
    \"@GAME_ARGS@\",  // game_args
    @PASS_ARGS@,  // pass_args
    @PLAIN_EXE_PATH@,  // plain_exe_path
    @WAIT_FOR_GAME@,  // wait_for_game
};
"
         @ONLY)
    add_library(${name} OBJECT ${source})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${LAUNCHER_SECTION_OPTIONS})
endfunction()

# add_payload(<name> <zip> GAME_EXE e [EPISODE_MAP m] [UNCHECKED] [RESERVED prefix]
#             [PLAYER_FILES patterns...] [DEPENDS target...]):
# <name>/facts.json, what payload_facts.py measures of the archive <zip>
# (its size, CRC-32, SHA-256, entry count and the player's files) for
# attach_payload.py to write into each launcher of it; <out> is set to its
# path. The archive is checked first: one that the launcher could not
# install, that lacks the game executable e or the map m (if there is one),
# or that has a name beginning with the launcher's own prefix, stops the
# build. UNCHECKED is for the tests' launchers, which carry archives damaged
# on purpose. DEPENDS names the targets that make <zip>.
function(add_payload name out zip)
    cmake_parse_arguments(PARSE_ARGV 3 payload "UNCHECKED" "GAME_EXE;EPISODE_MAP;RESERVED" "PLAYER_FILES;DEPENDS")
    list(TRANSFORM payload_PLAYER_FILES PREPEND "--player-file=" OUTPUT_VARIABLE player_files)
    set(facts ${CMAKE_CURRENT_BINARY_DIR}/${name}/facts.json)
    set(check_options "")
    if(NOT "${payload_EPISODE_MAP}" STREQUAL "")
        list(APPEND check_options --map ${payload_EPISODE_MAP})
    endif()
    if(payload_RESERVED)
        list(APPEND check_options --reserved ${payload_RESERVED})
    endif()
    set(check COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/check_archive.py ${zip}
                      --game-exe ${payload_GAME_EXE} ${check_options})
    if(payload_UNCHECKED)
        set(check "")
    endif()
    add_custom_command(
        OUTPUT ${facts}
        ${check}
        COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/payload_facts.py ${zip} ${facts} ${player_files}
        DEPENDS ${zip} ${PAYLOAD_TOOLS}/check_archive.py ${PAYLOAD_TOOLS}/payload_facts.py ${PAYLOAD_TOOLS}/zip_format.py
                ${PAYLOAD_TOOLS}/game_folder.py ${payload_DEPENDS}
        COMMENT "Checking ${zip}"
        VERBATIM)
    set(${out} ${facts} PARENT_SCOPE)
endfunction()

# attach_payload(<target> <program> <zip> <facts> <launcher> [SIGNED]):
# the target <target> that makes <launcher> of the program target <program>, the
# archive <zip> appended and its facts written in (payload/attach_payload.py);
# SIGNED signs it then (cmake/sign.cmake).
function(attach_payload target program zip facts launcher)
    cmake_parse_arguments(PARSE_ARGV 5 attach "SIGNED" "" "")
    set(sign "")
    if(attach_SIGNED)
        sign_commands(sign ${launcher})
    endif()
    add_custom_command(
        OUTPUT ${launcher}
        COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/attach_payload.py $<TARGET_FILE:${program}> ${zip} ${facts}
                ${launcher}
        ${sign}
        DEPENDS ${program} ${zip} ${facts} ${PAYLOAD_TOOLS}/attach_payload.py ${PAYLOAD_TOOLS}/payload_facts.py
                ${PAYLOAD_TOOLS}/zip_format.py
        COMMENT "Attaching ${zip} to ${launcher}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${launcher})
    set_target_properties(${target} PROPERTIES LAUNCHER_FILE ${launcher})
endfunction()

# attach_payload_after_link(<target> <zip> <facts>): the program <target>
# carries the archive <zip> as a launcher does, attached each time it is
# linked, and it is linked again when the archive changes: for the
# in-process tests of the code that reads it.
function(attach_payload_after_link target zip facts)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${Python3_EXECUTABLE} -B ${PAYLOAD_TOOLS}/attach_payload.py $<TARGET_FILE:${target}> ${zip} ${facts}
                $<TARGET_FILE:${target}>
        COMMENT "Attaching ${zip} to ${target}"
        VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${facts} ${zip})
endfunction()

# add_launcher(<target> <zip> [UNCHECKED] [DEPENDS target...] [TAG t] [GAME_EXE e]
#              [EPISODE_MAP m] [ICON i] [OUTPUT_NAME n] [PRODUCT_NAME p] [VERSION v]
#              [COMPANY c] [DESCRIPTION d] [COPYRIGHT c] [WINDOW_TITLE w] [UPDATE on|off]
#              [GAME_WORKDIR d] [GAME_ARGS a] [PASS_ARGS on|off]
#              [PLAIN_EXE_PATH on|off] [WAIT_FOR_GAME on|off] [PLAYER_FILES patterns...]):
# a launcher carrying the archive <zip> (see add_payload; DEPENDS names the
# targets that make it), named <output name>.exe (or <output name> as it
# is when it ends in .exe), with the demo's settings where none are given:
# named after <target>, product Quillmarsh, version 1.0.0.0, described as
# "<product> launcher", no company, copyright or title, no update in place;
# the game started in the launcher's working directory on the demo's map,
# with no arguments of its own or the player's, its executable named on its
# command line in the exact form, and the launcher ending after the watch.
# EPISODE_MAP given empty: no map argument.
function(add_launcher target zip)
    cmake_parse_arguments(PARSE_ARGV 2 opt "UNCHECKED;SIGNED"
        "TAG;GAME_EXE;EPISODE_MAP;ICON;OUTPUT_NAME;PRODUCT_NAME;VERSION;COMPANY;DESCRIPTION;COPYRIGHT;WINDOW_TITLE;UPDATE;GAME_WORKDIR;GAME_ARGS;PASS_ARGS;PLAIN_EXE_PATH;WAIT_FOR_GAME"
        "PLAYER_FILES;DEPENDS")
    cmake_parse_arguments(def "" "TAG;GAME_EXE;EPISODE_MAP;PRODUCT_NAME;VERSION;GAME_WORKDIR" "" ${LAUNCHER_DEFAULTS})
    # An empty map is a setting of its own, which CMake parses as no value.
    if(NOT "EPISODE_MAP" IN_LIST ARGN)
        set(opt_EPISODE_MAP "${def_EPISODE_MAP}")
    endif()
    # Compared as strings: a product may well be called "No" or "Off".
    foreach(setting TAG GAME_EXE PRODUCT_NAME VERSION GAME_WORKDIR)
        if("${opt_${setting}}" STREQUAL "")
            set(opt_${setting} "${def_${setting}}")
        endif()
    endforeach()
    foreach(switch PASS_ARGS PLAIN_EXE_PATH WAIT_FOR_GAME)
        if("${opt_${switch}}" STREQUAL "")
            set(opt_${switch} OFF)
        endif()
        check_switch("${opt_${switch}}" "${switch} of launcher ${target}")
    endforeach()
    check_game_workdir("${opt_GAME_WORKDIR}" "GAME_WORKDIR of launcher ${target}")
    check_game_args("${opt_GAME_ARGS}" "GAME_ARGS of launcher ${target}")
    if(NOT opt_ICON)
        set(opt_ICON ${LAUNCHER_DEFAULT_ICON})
    endif()
    if("${opt_OUTPUT_NAME}" STREQUAL "")
        set(opt_OUTPUT_NAME ${target})
    endif()
    if("${opt_DESCRIPTION}" STREQUAL "")
        set(opt_DESCRIPTION "${opt_PRODUCT_NAME} launcher")
    endif()
    set(payload_options "")
    if(opt_UNCHECKED)
        list(APPEND payload_options UNCHECKED)
    endif()
    own_name_prefix(own "${opt_TAG}")
    list(APPEND payload_options RESERVED "${own}")
    if(opt_PLAYER_FILES)
        list(APPEND payload_options PLAYER_FILES ${opt_PLAYER_FILES})
    endif()
    if(opt_DEPENDS)
        list(APPEND payload_options DEPENDS ${opt_DEPENDS})
    endif()
    # Launchers of the same settings share their objects, and so do those of
    # one archive checked alike: the test tree's thirty launchers would
    # otherwise compile the same few files thirty times.
    # The texts may hold a semicolon: they are passed quoted, never as a list.
    string(CONCAT settings "${opt_TAG}|${opt_GAME_EXE}|${opt_EPISODE_MAP}|${opt_WINDOW_TITLE}|${opt_UPDATE}|"
                           "${opt_GAME_WORKDIR}|${opt_GAME_ARGS}|${opt_PASS_ARGS}|${opt_PLAIN_EXE_PATH}|${opt_WAIT_FOR_GAME}")
    string(SHA1 key "${settings}")
    get_property(settings_library GLOBAL PROPERTY launcher_settings_${key})
    if(NOT settings_library)
        set(settings_library ${target}_settings)
        launcher_settings(${settings_library} TAG ${opt_TAG} GAME_EXE ${opt_GAME_EXE} EPISODE_MAP "${opt_EPISODE_MAP}"
                          WINDOW_TITLE "${opt_WINDOW_TITLE}" UPDATE "${opt_UPDATE}" GAME_WORKDIR "${opt_GAME_WORKDIR}"
                          GAME_ARGS "${opt_GAME_ARGS}" PASS_ARGS "${opt_PASS_ARGS}"
                          PLAIN_EXE_PATH "${opt_PLAIN_EXE_PATH}" WAIT_FOR_GAME "${opt_WAIT_FOR_GAME}")
        set_property(GLOBAL PROPERTY launcher_settings_${key} ${settings_library})
    endif()
    string(SHA1 key "${zip};${opt_GAME_EXE};${opt_EPISODE_MAP};${payload_options}")
    get_property(facts GLOBAL PROPERTY launcher_payload_${key})
    if(NOT facts)
        add_payload(${target}_payload facts ${zip} GAME_EXE ${opt_GAME_EXE} EPISODE_MAP "${opt_EPISODE_MAP}"
                    ${payload_options})
        set_property(GLOBAL PROPERTY launcher_payload_${key} ${facts})
    endif()
    # A name given with its .exe keeps it as given; any other gets one.
    set(file_name "${opt_OUTPUT_NAME}.exe")
    if(opt_OUTPUT_NAME MATCHES "\\.[eE][xX][eE]$")
        set(file_name "${opt_OUTPUT_NAME}")
        string(REGEX REPLACE "\\.[eE][xX][eE]$" "" opt_OUTPUT_NAME "${opt_OUTPUT_NAME}")
    endif()
    # The program as linked, without its game, lands beside the others',
    # named so that nobody takes it for a launcher to ship.
    set(program ${target}_program)
    add_executable(${program} WIN32)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/programs
                                                OUTPUT_NAME ${target} SUFFIX .without-game)
    launcher_resources(${program} ${opt_ICON})
    launcher_version_info(${program} "${opt_OUTPUT_NAME}" PRODUCT_NAME "${opt_PRODUCT_NAME}" VERSION "${opt_VERSION}"
                          COMPANY "${opt_COMPANY}" DESCRIPTION "${opt_DESCRIPTION}" COPYRIGHT "${opt_COPYRIGHT}")
    target_link_libraries(${program} PRIVATE launcher_main ${settings_library} launcher_core)
    target_compile_options(${program} PRIVATE ${LAUNCHER_SECTION_OPTIONS})
    # Players download it: no symbols in a release build.
    target_link_options(${program} PRIVATE $<$<CONFIG:Release>:-s -Wl,--gc-sections>)
    # Sections page-aligned in the file too: Wine maps such an image and
    # reads only what is used, where it reads all of an image whose sections
    # sit at MinGW's 512-byte alignment.
    target_link_options(${program} PRIVATE -Wl,--file-alignment=4096)
    set(signed "")
    if(opt_SIGNED)
        set(signed SIGNED)
    endif()
    attach_payload(${target} ${program} ${zip} ${facts} ${CMAKE_BINARY_DIR}/${file_name} ${signed})
endfunction()
