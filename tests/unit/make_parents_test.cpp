// The folders made on the way to an entry's place, on real folders in the
// test's working directory.
#include "install/make_parents.h"
#include "working_folder.h"
#include "../installed_tree.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace stdfs = std::filesystem;

struct parents_case {
    const char* name;
    const char* path;
    std::set<std::string> after;  // the tree afterwards; "!QMSH_data/" was there before
};

void PrintTo(const parents_case& c, std::ostream* out)
{
    *out << c.path;
}

class MakeParents : public WorkingFolder, public testing::WithParamInterface<parents_case> {};

TEST_P(MakeParents, MakesEveryMissingFolderButNeverTheLastElement)
{
    stdfs::create_directory("!QMSH_data");
    std::set<std::wstring> known;
    make_parents(fs::to_path(GetParam().path), known);
    EXPECT_EQ(tree("."), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MakeParents,
    testing::Values(
        parents_case{"FileEntry", "./!QMSH_data/graphics/background/background-1.png",
                     {"!QMSH_data/", "!QMSH_data/graphics/", "!QMSH_data/graphics/background/"}},
        // The empty last element makes the folder itself one of the prefixes.
        parents_case{"DirectoryEntry", "./!QMSH_data/graphics/background/",
                     {"!QMSH_data/", "!QMSH_data/graphics/", "!QMSH_data/graphics/background/"}},
        parents_case{"FolderWithoutEntry", "./!QMSH_data/sound/1up.ogg", {"!QMSH_data/", "!QMSH_data/sound/"}},
        parents_case{"RootEntry", "./!QMSH_data/icon.ico", {"!QMSH_data/"}},
        parents_case{"SingleElement", "icon.ico", {"!QMSH_data/"}},
        parents_case{"DoubledSeparators", "./!QMSH_data//sound//1up.ogg", {"!QMSH_data/", "!QMSH_data/sound/"}},
        // Found at once through "..", so "missing/" is never walked to.
        parents_case{"ExistingPath", "./missing/../!QMSH_data", {"!QMSH_data/"}}),
    [](const testing::TestParamInfo<parents_case>& info) { return info.param.name; });

class MakeParentsOn : public WorkingFolder {};

std::string make_parents_failure(const char* path)
{
    return failure_of([path] {
        std::set<std::wstring> known;
        make_parents(fs::to_path(path), known);
    });
}

TEST_F(MakeParentsOn, AnExistingFileTestsNothingElse)
{
    write_file("!QMSH_data/icon.ico", "x");
    std::set<std::wstring> known;
    make_parents(fs::to_path("./!QMSH_data/icon.ico"), known);
    EXPECT_EQ(tree("."), (std::set<std::string>{"!QMSH_data/", "!QMSH_data/icon.ico"}));
}

// Folders that one installation made or found are not looked at again: a
// folder taken away behind its back stays away for the calls that share
// what they know, and is made again by a call that knows nothing.
TEST_F(MakeParentsOn, AFolderMadeOrFoundIsNotLookedAtAgain)
{
    stdfs::create_directories("!QMSH_data/found");
    std::set<std::wstring> known;
    make_parents(fs::to_path("./!QMSH_data/made/deeper/a.png"), known);
    make_parents(fs::to_path("./!QMSH_data/found/a.png"), known);
    EXPECT_EQ(tree("."), (std::set<std::string>{"!QMSH_data/", "!QMSH_data/found/", "!QMSH_data/made/",
                                                "!QMSH_data/made/deeper/"}));
    stdfs::remove("!QMSH_data/made/deeper");
    stdfs::remove("!QMSH_data/found");
    make_parents(fs::to_path("./!QMSH_data/made/deeper/b.png"), known);
    make_parents(fs::to_path("./!QMSH_data/found/b.png"), known);
    EXPECT_EQ(tree("."), (std::set<std::string>{"!QMSH_data/", "!QMSH_data/made/"}));

    std::set<std::wstring> fresh;
    make_parents(fs::to_path("./!QMSH_data/made/deeper/b.png"), fresh);
    EXPECT_EQ(tree("."), (std::set<std::string>{"!QMSH_data/", "!QMSH_data/made/", "!QMSH_data/made/deeper/"}));

    // A new folder in a known one: only the new one is looked at, so with
    // the known one gone behind its back it cannot be made.
    stdfs::remove_all("!QMSH_data/made");
    std::string message = failure_of([&] { make_parents(fs::to_path("./!QMSH_data/made/other/c.png"), fresh); });
    EXPECT_NE(message.find("create_directory: "), std::string::npos) << message;
    EXPECT_NE(message.find("\"./!QMSH_data/made/other/\""), std::string::npos) << message;
}

TEST_F(MakeParentsOn, AFolderItCannotMakeNamesItAndKeepsThoseAbove)
{
    stdfs::create_directory("!QMSH_data");
    // '*' cannot be part of a name on Windows.
    std::string message = make_parents_failure("./!QMSH_data/kept/bad*name/deeper/file.dat");
    EXPECT_EQ(message.rfind("create_directory: ", 0), 0u) << message;
    EXPECT_NE(message.find(": \"./!QMSH_data/kept/bad*name/\""), std::string::npos) << message;
    EXPECT_EQ(tree("."), (std::set<std::string>{"!QMSH_data/", "!QMSH_data/kept/"}));
}

TEST_F(MakeParentsOn, AFileOnTheWayFailsOnThatPrefix)
{
    write_file("!QMSH_data/sound", "x");
    std::string message = make_parents_failure("./!QMSH_data/sound/1up.ogg");
    EXPECT_EQ(message.rfind("create_directory: ", 0), 0u) << message;
    EXPECT_NE(message.find(": \"./!QMSH_data/sound/\""), std::string::npos) << message;
}

}  // namespace
