# sign_commands(<out> <exe>): with LAUNCHER_SIGN_PKCS12 set, <out> holds the
# custom-command COMMAND that signs <exe> as soon as it is made, else
# nothing. The password is read from the environment by scripts/sign-exe
# when the build runs, so it never reaches the cache or a generated build
# file; a failed signing fails the build and leaves no unsigned launcher
# behind.
function(sign_commands out exe)
    set(${out} "" PARENT_SCOPE)
    if(DEFINED LAUNCHER_SIGN_PASSWORD)
        unset(LAUNCHER_SIGN_PASSWORD CACHE)
        message(FATAL_ERROR "LAUNCHER_SIGN_PASSWORD is read from the environment of the build, not from a CMake setting")
    endif()
    if(NOT LAUNCHER_SIGN_PKCS12)
        return()
    endif()
    if(NOT EXISTS "${LAUNCHER_SIGN_PKCS12}")
        message(FATAL_ERROR "LAUNCHER_SIGN_PKCS12: no such file: ${LAUNCHER_SIGN_PKCS12}")
    endif()
    find_program(OSSLSIGNCODE osslsigncode REQUIRED)
    set(${out} COMMAND ${CMAKE_SOURCE_DIR}/scripts/sign-exe ${OSSLSIGNCODE} ${exe} ${LAUNCHER_SIGN_PKCS12}
                       ${LAUNCHER_SIGN_TIMESTAMP_URL} PARENT_SCOPE)
endfunction()
