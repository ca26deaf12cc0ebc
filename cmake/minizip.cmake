# Provides minizip::unzip, the unzip half of minizip over a static zlib.
# An installed minizip for the target wins; otherwise unzip.c and ioapi.c are
# built from the distribution's source package that scripts/install-deps fetches.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

file(GLOB found_unzip "${CMAKE_SOURCE_DIR}/build/deps/minizip-src/*/unzip.c"
                      "${CMAKE_SOURCE_DIR}/build/deps/minizip-src/*/contrib/minizip/unzip.c")
set(minizip_default "")
if(found_unzip)
    list(GET found_unzip 0 first_unzip)
    get_filename_component(minizip_default "${first_unzip}" DIRECTORY)
endif()
set(MINIZIP_SOURCE_DIR "${minizip_default}" CACHE PATH "Folder holding minizip's unzip.c and ioapi.c")

find_package(minizip CONFIG QUIET)
if(TARGET minizip::minizip)
    add_library(minizip::unzip ALIAS minizip::minizip)
    message(STATUS "minizip: installed package")
    return()
endif()

find_program(TARGET_PKG_CONFIG ${triple}-pkg-config)
if(TARGET_PKG_CONFIG)
    set(PKG_CONFIG_EXECUTABLE ${TARGET_PKG_CONFIG})
    find_package(PkgConfig QUIET)
    pkg_check_modules(MINIZIP QUIET IMPORTED_TARGET minizip)
    if(MINIZIP_FOUND)
        add_library(minizip::unzip ALIAS PkgConfig::MINIZIP)
        message(STATUS "minizip: ${TARGET_PKG_CONFIG}")
        return()
    endif()
endif()

if(NOT EXISTS "${MINIZIP_SOURCE_DIR}/unzip.c")
    message(FATAL_ERROR "minizip not found: run scripts/install-deps or set MINIZIP_SOURCE_DIR")
endif()
add_library(minizip_unzip STATIC "${MINIZIP_SOURCE_DIR}/unzip.c" "${MINIZIP_SOURCE_DIR}/ioapi.c")
target_include_directories(minizip_unzip SYSTEM PUBLIC "${MINIZIP_SOURCE_DIR}")
target_compile_definitions(minizip_unzip PUBLIC NOCRYPT NOUNCRYPT)
target_compile_options(minizip_unzip PRIVATE -w)
target_link_libraries(minizip_unzip PUBLIC ZLIB::ZLIB)
add_library(minizip::unzip ALIAS minizip_unzip)
message(STATUS "minizip: built from ${MINIZIP_SOURCE_DIR}")
