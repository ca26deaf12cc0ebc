// The first stage of an installation with the launcher's own archive: what
// it clears, what it writes, and what it leaves when it cannot.
#include "app/paths.h"
#include "install/payload.h"
#include "install/spill_payload.h"
#include "working_folder.h"
#include "../installed_tree.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

std::string embedded()
{
    archive_bytes archive = embedded_archive();
    return std::string(reinterpret_cast<const char*>(archive.data), archive.size);
}

std::string spill_failure()
{
    return failure_of([] {
        std::ofstream install_stream;
        spill_payload(install_stream);
    });
}

class Spill : public WorkingFolder {};

TEST_F(Spill, EmbeddedBytesAreTheArchiveFileExactly)
{
    std::string file = read_file(stdfs::u8path(PAYLOAD_FILE_WINE));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.size(), payload_size);
    EXPECT_TRUE(file == embedded());
    EXPECT_EQ(file.substr(0, 4), "PK\x03\x04");
}

TEST_F(Spill, WritesTheArchiveAndLeavesAnEmptyInstallDirectory)
{
    std::ofstream install_stream;
    install_stream.setstate(std::ios::failbit);  // a failure before must not carry over

    spill_payload(install_stream);

    EXPECT_FALSE(install_stream.is_open());
    EXPECT_TRUE(install_stream.good());
    ASSERT_TRUE(stdfs::is_regular_file("~QMSH_temp"));
    EXPECT_EQ(stdfs::file_size("~QMSH_temp"), payload_size);
    EXPECT_TRUE(read_file("~QMSH_temp") == embedded());
    ASSERT_TRUE(stdfs::is_directory("!QMSH_data"));
    EXPECT_TRUE(stdfs::is_empty("!QMSH_data"));
}

// A stale archive goes; the install directory stays as it is, the files
// the game and the player made in it too, read-only or held open.
TEST_F(Spill, ReplacesAStaleArchiveAndKeepsTheInstallDirectory)
{
    // Longer than the archive, so that a left-over tail would show.
    write_file("~QMSH_temp", std::string(payload_size + 4096, 'x'));
    write_file("!QMSH_data/worlds/Quillmarsh/Quillmarsh.map", "old map");
    write_file("!QMSH_data/saves/slot 1.sav", "the game wrote this");
    stdfs::create_directories("!QMSH_data/empty/deeper");
    write_file("!QMSH_data/read-only.txt", "r");
    stdfs::permissions("!QMSH_data/read-only.txt", stdfs::perms::owner_write, stdfs::perm_options::remove);
    std::set<std::string> before = tree("!QMSH_data");
    HANDLE held = CreateFileW((folder / L"!QMSH_data" / L"saves" / L"slot 1.sav").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    std::string failure = spill_failure();
    CloseHandle(held);

    EXPECT_EQ(failure, "");
    EXPECT_TRUE(read_file("~QMSH_temp") == embedded());
    EXPECT_EQ(tree("!QMSH_data"), before);
    EXPECT_EQ(read_file("!QMSH_data/saves/slot 1.sav"), "the game wrote this");
}

const char* const move_the_game = ": move the game to a folder you can write to (not Program Files)";

// A folder closed to the launcher (read-only, on a disc, Program Files):
// the box says what the player can do about it.
TEST_F(Spill, WhereNothingCanBeCreatedCreateDirectoryFailsAndNoTempFileIsLeft)
{
    stdfs::path read_only = closed_volume(L"read-only", L".");
    if (read_only.empty())
        GTEST_SKIP() << "no read-only folder here: tests/volumes could not mount one (it needs root)";
    enter(read_only);

    std::string failure = spill_failure();

    EXPECT_EQ(failure, "create_directory: " + utf8(system_text(ERROR_ACCESS_DENIED)) + ": \"./!QMSH_data/\""
                           + move_the_game);
    EXPECT_FALSE(stdfs::exists("~QMSH_temp"));
}

// The install directory is there (an administrator installed the game),
// the archive cannot be: said so, not left to the unpacking to find out.
TEST_F(Spill, WhereTheInstallIsThereButNothingCanBeWrittenTheArchiveCannotBeMade)
{
    stdfs::path read_only = closed_volume(L"read-only", L".");
    if (read_only.empty())
        GTEST_SKIP() << "no read-only folder here: tests/volumes could not mount one (it needs root)";
    enter(read_only / L"installed");
    ASSERT_TRUE(stdfs::is_directory("!QMSH_data"));

    std::string failure = spill_failure();

    EXPECT_EQ(failure, std::string("could not open destination file") + move_the_game);
    EXPECT_FALSE(stdfs::exists("~QMSH_temp"));
}

}  // namespace
