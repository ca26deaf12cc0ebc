# One of the configure's own checks of a setting, run on its own value:
#   cmake -DSOURCE=<source folder> -DCHECK=<function> -DVALUE=<value> -P check_setting.cmake
# It stops with the check's message, as the configure would; the setting is
# named SETTING. What the packaging tests run for each case of a check
# whose wiring one configure shows.
include(${SOURCE}/cmake/game_start.cmake)
include(${SOURCE}/cmake/version_info.cmake)
if(CHECK STREQUAL "check_launcher_version")
    check_launcher_version(numbers "${VALUE}" SETTING)
    message(STATUS "numbers ${numbers}")
else()
    cmake_language(CALL ${CHECK} "${VALUE}" SETTING)
endif()
