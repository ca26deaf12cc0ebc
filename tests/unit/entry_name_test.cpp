// Which entry names the launcher unpacks: those that stay below the install
// directory and that Windows reads as written, from the table the build's
// own checks are tested with.
#include "install/entry_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool safe(const std::string& name)
{
    return is_safe_name(name.c_str(), static_cast<unsigned long>(name.size()));
}

struct name_case {
    bool ok;
    std::string name;
};

// "\xNN" and "\\" in the table's names stand for the byte and a backslash.
std::string unescaped(const std::string& text)
{
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
            name += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else if (text[i] == '\\') {
            name += text[++i];
        } else {
            name += text[i];
        }
    }
    return name;
}

std::vector<name_case> name_table()
{
    std::ifstream in(ENTRY_NAMES_WINE, std::ios::binary);
    std::vector<name_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t tab = line.find('\t');
        size_t end = line.find('\t', tab + 1);
        cases.push_back({line.substr(0, tab) == "ok", unescaped(line.substr(tab + 1, end - tab - 1))});
    }
    return cases;
}

TEST(EntryName, AcceptsAndRefusesWhatTheBuildDoes)
{
    std::vector<name_case> cases = name_table();
    ASSERT_GT(cases.size(), 50u) << "the table of names was not read";
    for (const name_case& c : cases)
        EXPECT_EQ(safe(c.name), c.ok) << c.name;
}

// The archive records a name of 512 bytes or more, which arrives cut to
// fit the buffer.
TEST(EntryName, NameLongerThanTheBufferIsRefusedByItsRecordedSize)
{
    std::string cut(511, 'a');
    EXPECT_TRUE(safe(cut));
    EXPECT_FALSE(is_safe_name(cut.c_str(), ENTRY_NAME_SIZE));
    EXPECT_FALSE(is_safe_name(cut.c_str(), 70000));
}

}  // namespace
