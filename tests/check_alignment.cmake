# Fails unless every section of EXE that the file holds starts at a multiple
# of 4096 bytes in the file: Wine maps only such an image, and reads every
# other one whole on every start.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -h ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${EXE}")
endif()
# "  0 .text  000c14c8  <vma>  <lma>  00000400  2**4": name, then file offset.
string(REGEX MATCHALL "\n +[0-9]+ +[^ ]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+" rows "${dump}")
if(NOT rows)
    message(FATAL_ERROR "no section table found in ${EXE}")
endif()
foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\n +[0-9]+ +([^ ]+) +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)$" "\\1;\\2" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 offset)
    math(EXPR remainder "0x${offset} % 4096")
    if(NOT remainder EQUAL 0)
        message(FATAL_ERROR "${EXE}: section ${name} starts at file offset 0x${offset}, not a multiple of 4096")
    endif()
    message(STATUS "${name} at 0x${offset}")
endforeach()
