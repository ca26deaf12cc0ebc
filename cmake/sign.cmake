# sign_after_link(<target>): with LAUNCHER_SIGN_PKCS12 set, <target> is
# signed as soon as it is linked. The password is read from the environment
# by scripts/sign-exe when the build runs, so it never reaches the cache or a
# generated build file; a failed signing fails the build and leaves no
# unsigned launcher behind.
function(sign_after_link target)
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
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/sign-exe ${OSSLSIGNCODE} $<TARGET_FILE:${target}>
                ${LAUNCHER_SIGN_PKCS12} ${LAUNCHER_SIGN_TIMESTAMP_URL}
        COMMENT "Signing ${target}"
        VERBATIM)
endfunction()
