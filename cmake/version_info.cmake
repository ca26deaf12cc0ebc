# The version resource Explorer shows under a launcher's properties, and the
# texts a launcher shows, from the packager's settings. The texts may hold
# anything a cache string can: they are escaped for the resource compiler
# and the C++ compiler here, never passed on a command line.

# check_launcher_version(<out> <version> <setting>): <out> is <version> as
# the four numbers a VERSIONINFO holds, "1,0,0,0"; a version that is not
# four numbers of 0 to 65535 joined by dots stops the configure, naming
# <setting>.
function(check_launcher_version out version setting)
    set(number "0*([0-9][0-9]?[0-9]?[0-9]?[0-9]?)")
    set(valid FALSE)
    if(version MATCHES "^${number}\\.${number}\\.${number}\\.${number}$")
        set(valid TRUE)
        set(numbers "")
        foreach(i 1 2 3 4)
            if(CMAKE_MATCH_${i} GREATER 65535)
                set(valid FALSE)
            endif()
            list(APPEND numbers ${CMAKE_MATCH_${i}})
        endforeach()
    endif()
    if(NOT valid)
        message(FATAL_ERROR "${setting} must be four numbers from 0 to 65535 joined by dots, "
                            "like 1.0.0.0, not \"${version}\"")
    endif()
    list(JOIN numbers "," numbers)
    set(${out} ${numbers} PARENT_SCOPE)
endfunction()

# rc_string(<out> <text>): <text> inside a resource script's "...": the
# script is read as UTF-8 (#pragma code_page), a quote is doubled and a
# backslash starts an escape there.
function(rc_string out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\"\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# cxx_string(<out> <text>): <text> inside a C++ "...", its UTF-8 bytes as
# they are (the compiler's source and narrow character sets are UTF-8).
function(cxx_string out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# launcher_version_info(<target> <output name> PRODUCT_NAME p VERSION v
#                       [COMPANY c] [DESCRIPTION d] [COPYRIGHT c]): the
# version resource of <target>, made from res/version.rc.in.
function(launcher_version_info target output_name)
    cmake_parse_arguments(PARSE_ARGV 2 ver "" "PRODUCT_NAME;VERSION;COMPANY;DESCRIPTION;COPYRIGHT" "")
    check_launcher_version(rc_numbers "${ver_VERSION}" "VERSION of launcher ${target}")
    string(REPLACE "," "." version "${rc_numbers}")
    rc_string(rc_version "${version}")
    rc_string(rc_product "${ver_PRODUCT_NAME}")
    rc_string(rc_company "${ver_COMPANY}")
    rc_string(rc_description "${ver_DESCRIPTION}")
    rc_string(rc_copyright "${ver_COPYRIGHT}")
    rc_string(rc_internal_name "${output_name}")
    rc_string(rc_file_name "${output_name}.exe")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/res/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
