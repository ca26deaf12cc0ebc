# Prints the table of settings, a line each: name, type, default and
# check, separated by "|".   cmake -P cmake/print_settings.cmake
include(${CMAKE_CURRENT_LIST_DIR}/settings_table.cmake)
foreach(name IN LISTS LAUNCHER_SETTINGS)
    message(NOTICE "${name}|${${name}_TYPE}|${${name}_DEFAULT}|${${name}_CHECK}")
endforeach()
