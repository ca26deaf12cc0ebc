# delay_import(<dll>): the target <dll>_delay, linking which imports the
# functions that cmake/delay/<dll>.def names from <dll>.dll on their first
# call instead of at start-up. A later start of the launcher then loads no
# more than kernel32 and the C run time before the game is started; Wine
# takes some 30 ms for user32 and as much again for the common controls.
# A function missing from the .def file is imported the usual way, at
# start-up; the import test of the launcher says so.
find_program(MINGW_DLLTOOL ${triple}-dlltool REQUIRED)
function(delay_import dll)
    set(def ${CMAKE_SOURCE_DIR}/cmake/delay/${dll}.def)
    set(lib ${CMAKE_BINARY_DIR}/delay/lib${dll}_delay.a)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/delay)
    add_custom_command(
        OUTPUT ${lib}
        COMMAND ${MINGW_DLLTOOL} --input-def ${def} --dllname ${dll}.dll --output-delaylib lib${dll}_delay.a
        DEPENDS ${def}
        # dlltool names the library's symbols after the path it is given:
        # a relative one keeps the build folder out of them.
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/delay
        COMMENT "Delay-import library for ${dll}.dll"
        VERBATIM)
    add_custom_target(${dll}_delay_lib DEPENDS ${lib})
    add_library(${dll}_delay INTERFACE)
    target_link_libraries(${dll}_delay INTERFACE ${lib})
    add_dependencies(${dll}_delay ${dll}_delay_lib)
endfunction()
