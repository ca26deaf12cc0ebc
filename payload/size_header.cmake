# cmake -DZIP=<archive> -DHEADER=<file> -P size_header.cmake
# Writes the header that gives the embedded archive's size as a constant.
file(SIZE "${ZIP}" size)
file(WRITE "${HEADER}" "// Made by the build from ${ZIP}.\n#pragma once\n\n#include <cstddef>\n\n"
                       "constexpr std::size_t PAYLOAD_SIZE = ${size};\n")
