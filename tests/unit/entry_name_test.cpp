// Which entry names the launcher unpacks: those that stay below the install
// directory and that Windows reads as written.
#include "install/entry_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

bool safe(const std::string& name)
{
    return is_safe_name(name.c_str(), static_cast<unsigned long>(name.size()));
}

TEST(EntryName, NamesThatStayBelowTheInstallDirectoryAreSafe)
{
    for (const char* name : {"vant.exe", "worlds/Quillmarsh/Quillmarsh.map", "graphics/", "My Games/a b.txt",
                             "a.b.c", ".hidden", "con-tent.txt", "aux2.dat", "nullable.txt", "COM10.txt", "LPT0",
                             "console.log", "sound/prn_old/", "COM\xc2\xb4", "\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b/x.txt", "a..b"})
        EXPECT_TRUE(safe(name)) << name;
    EXPECT_TRUE(safe(std::string(511, 'a')));
}

TEST(EntryName, NamesThatLeaveItOrThatWindowsReadsOtherwiseAreRefused)
{
    for (const char* name : {
             "", "/escape.txt", "\\escape.txt", "C:escape.txt", "../escape.txt", "sound/../../x", "sound\\x",
             "..", "a/./b", "vant.exe.", "vant.exe ", "graphics./x", "dir /x",  // Windows drops the dot or space
             "a.txt:stream", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\x01" "b", "tab\there",
             "CON", "con", "prn.dat", "sound/AUX", "nul.txt", "NUL.tar.gz", "nul .txt", "COM1", "com9.log",
             "LPT1", "lpt9/x", "CONIN$", "conout$.txt", "COM\xc2\xb9", "lpt\xc2\xb3.txt"})
        EXPECT_FALSE(safe(name)) << name;
}

// The archive records a name of 512 bytes or more, which arrives cut to
// fit the buffer.
TEST(EntryName, NameLongerThanTheBufferIsRefusedByItsRecordedSize)
{
    std::string cut(511, 'a');
    EXPECT_FALSE(is_safe_name(cut.c_str(), ENTRY_NAME_SIZE));
    EXPECT_FALSE(is_safe_name(cut.c_str(), 70000));
}

}  // namespace
