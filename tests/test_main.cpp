// GoogleTest's main, with the output in binary mode: under Wine a text-mode
// stdout ends lines in "\r\n", and ctest's test listing would take the "\r"
// into every test name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
