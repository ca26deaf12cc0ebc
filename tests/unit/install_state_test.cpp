// What an installation makes of the install directory it finds: the last
// record's files, each entry's plan, what stands in an entry's way, and the
// files the last installation left that the archive no longer holds. On
// real folders in the test's working directory.
#include "app/fs.h"
#include "install/clear_way.h"
#include "install/entry_plan.h"
#include "install/install_record.h"
#include "install/install_state.h"
#include "install/install_view.h"
#include "install/left_overs.h"
#include "working_folder.h"
#include "../installed_tree.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> utf8_names(const std::vector<recorded_file>& files)
{
    std::vector<std::string> found;
    for (const recorded_file& file : files)
        found.push_back(fs::to_utf8(file.name));
    return found;
}

class LastRecord : public WorkingFolder {};

// A record is a file in the player's folder like any other: a line the
// launcher did not write is skipped, and a name that would leave the
// install directory or that Windows reads otherwise names nothing of its.
TEST_F(LastRecord, ListsTheFilesItNamesAndSkipsWhatItCannotHaveWritten)
{
    write_file("!QMSH_data/~QMSH_record", "install record 1 0123\n"
                                          "0000abcd 12 sound/step.ogg\n"
                                          "0000abcd 12 My Games/a b.txt\n"
                                          "0000abcd 12 \xd0\x98\xd0\xb3\xd1\x80\xd1\x8b/x.txt\n"
                                          "no spaces\n"
                                          "0000abcd 12 ../outside.txt\n"
                                          "0000abcd 12 C:/outside.txt\n"
                                          "0000abcd 12 /outside.txt\n"
                                          "0000abcd 12 levels//level1.map\n"
                                          "0000abcd 12 bad \xff utf-8\n"
                                          "0000abcd 12 nul.txt\n"
                                          "\n");
    EXPECT_EQ(utf8_names(set_record_aside()),
              (std::vector<std::string>{"sound/step.ogg", "My Games/a b.txt", "\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b/x.txt"}));
    EXPECT_FALSE(stdfs::exists("!QMSH_data/~QMSH_record"));
    EXPECT_TRUE(stdfs::exists("!QMSH_data/~QMSH_record_old"));
}

// An update cut short left the last complete record set aside: the next
// one still knows what to remove.
TEST_F(LastRecord, SetAsideByAnInterruptedUpdateIsStillRead)
{
    write_file("!QMSH_data/~QMSH_record_old", "install record 1 0123\n0000abcd 12 old.wav\n");
    EXPECT_EQ(utf8_names(set_record_aside()), std::vector<std::string>{"old.wav"});
    EXPECT_TRUE(set_record_aside().size() == 1u) << "a second look finds the same";
}

// Each file's figures, and a time only where the record has one: a line
// of the first version has none, and figures that do not read give none.
TEST_F(LastRecord, ReadsEachFilesFiguresAndATimeOnlyWhereTheRecordHasOne)
{
    struct {
        const char* record;
        recorded_file file;
    } cases[] = {
        {"install record 2 0123\n0000abcd 12 00000000000000ff sound/a b.ogg\n", {"sound/a b.ogg", 12, 0xabcd, 255}},
        {"install record 2 0123\n0000abcd 4296015872 00000000000000ff zeros.bin\n", {"zeros.bin", 4296015872, 0xabcd, 255}},
        {"install record 2 0123\n0000abcd 12 zz sound/a b.ogg\n", {"sound/a b.ogg", 0, 0, 0}},
        {"install record 2 0123\n0000abcd 1x 00000000000000ff sound/a b.ogg\n", {"sound/a b.ogg", 0, 0, 0}},
        {"install record 1 0123\n0000abcd 12 sound/a b.ogg\n", {"sound/a b.ogg", 12, 0xabcd, 0}},
        {"install record 1 0123\n0000abcd 12 00000000000000ff x.ogg\n", {"00000000000000ff x.ogg", 12, 0xabcd, 0}},
    };
    for (const auto& c : cases) {
        write_file("!QMSH_data/~QMSH_record", c.record);
        std::vector<recorded_file> files = set_record_aside();
        stdfs::remove("!QMSH_data/~QMSH_record_old");
        ASSERT_EQ(files.size(), 1u) << c.record;
        EXPECT_EQ(fs::to_utf8(files[0].name), fs::to_utf8(c.file.name)) << c.record;
        EXPECT_EQ(files[0].written, c.file.written) << c.record;
        if (c.file.written) {
            EXPECT_EQ(files[0].size, c.file.size);
            EXPECT_EQ(files[0].crc, c.file.crc);
        }
    }
}

// What one installation writes the next reads as it was, a size over 4 GiB
// among them.
TEST_F(LastRecord, ReadsBackTheFiguresItWrote)
{
    stdfs::create_directory("!QMSH_data");
    const std::vector<recorded_file> written = {{"zeros.bin", 4296015872, 0xc6a48b28, 0x01dc71e0b1a2c3d4},
                                                {"sound/a b.ogg", 12, 0xabcd, 255}};
    write_record(written);
    const std::vector<recorded_file> read = set_record_aside();
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(fs::to_utf8(read[i].name), fs::to_utf8(written[i].name));
        EXPECT_EQ(read[i].size, written[i].size) << fs::to_utf8(written[i].name);
        EXPECT_EQ(read[i].crc, written[i].crc) << fs::to_utf8(written[i].name);
        EXPECT_EQ(read[i].written, written[i].written) << fs::to_utf8(written[i].name);
    }
}

// Lines as the launcher writes them, for `count` files.
std::string file_lines(std::size_t count)
{
    std::string lines;
    for (std::size_t i = 0; i < count; ++i)
        lines += "0000abcd 12 file " + std::to_string(i) + ".txt\n";
    return lines;
}

// A record larger than any update of this game could meet (more files than
// a last version could have had, a line longer than a file entry makes) is
// no record, however sound each of its lines: nothing of it is taken.
TEST_F(LastRecord, LargerThanTheArchiveAllowsIsNoRecord)
{
    const std::string head = "install record 1 0123\n";
    // 511 bytes, as long as an entry name gets; the largest size there is.
    const std::string longest_name = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(9, 'c');
    const std::string longest_line = "ffffffff 18446744073709551615 " + longest_name;
    const std::string timed_longest_line = "ffffffff 18446744073709551615 ffffffffffffffff " + longest_name;
    const std::size_t entries = payload_entries;
    struct {
        const char* what;
        std::string record;
        std::size_t names;
    } cases[] = {
        {"the longest line a file entry makes", head + longest_line + "\n", 1},
        {"the longest line, last and without its line end", head + file_lines(1) + longest_line, 2},
        {"a line longer than that", head + file_lines(1) + longest_line + "c\n" + file_lines(1), 0},
        {"a file for each entry of the archive", head + file_lines(entries), entries},
        {"twice as many: a last version with more files", head + file_lines(2 * entries), 2 * entries},
        {"a hundred times as many", head + file_lines(100 * entries), 0},
        {"the longest line with a time", "install record 2 0123\n" + timed_longest_line + "\n", 1},
        {"a line with a time in a record without", head + timed_longest_line + "\n", 0},
    };
    for (const auto& c : cases) {
        write_file("!QMSH_data/~QMSH_record", c.record);
        EXPECT_EQ(set_record_aside().size(), c.names) << c.what;
    }
}

// An install directory that takes no files in a folder that does: the
// record cannot be begun, and the player is told what to do.
TEST_F(LastRecord, WhereNoFileCanBeMadeTheBoxSaysToMoveTheGame)
{
    stdfs::path install_read_only = closed_volume(L"install-read-only", L"!QMSH_data");
    if (install_read_only.empty())
        GTEST_SKIP() << "no read-only install directory here: tests/volumes could not mount one (it needs root)";
    enter(install_read_only);

    EXPECT_EQ(failure_of([] { write_record({{"only.txt", 13, 0x12345678, 0}}); }),
              "could not open destination file: move the game to a folder you can write to (not Program Files)");
}

TEST_F(LastRecord, NoneNamesNothing)
{
    stdfs::create_directory("!QMSH_data");
    EXPECT_TRUE(set_record_aside().empty());
}

struct left_over_case {
    const char* name;
    std::vector<std::string> recorded;    // the last record's files
    std::set<std::wstring> kept;          // the archive's names, folded
    std::vector<std::string> on_disk;     // files and folders ("x/") before
    std::set<std::string> after;          // the install directory's tree afterwards
};

void PrintTo(const left_over_case& c, std::ostream* out)
{
    *out << c.name;
}

class LeftOver : public WorkingFolder, public testing::WithParamInterface<left_over_case> {};

TEST_P(LeftOver, RemovesTheLastInstallsFilesTheArchiveDroppedAndNothingElse)
{
    stdfs::create_directory("!QMSH_data");
    for (const std::string& item : GetParam().on_disk) {
        if (item.back() == '/')
            stdfs::create_directories(stdfs::u8path("!QMSH_data/" + item));
        else
            write_file(stdfs::u8path("!QMSH_data/" + item), "x");
    }
    std::vector<recorded_file> recorded;
    for (const std::string& name : GetParam().recorded)
        recorded.push_back({fs::to_path(name, CP_UTF8), 0, 0, 0});

    install_view view;
    remove_left_over(read_last_install(recorded), view, GetParam().kept);
    EXPECT_EQ(tree("!QMSH_data"), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Installs, LeftOver,
    testing::Values(
        left_over_case{"DroppedFileAndTheFoldersItLeavesEmpty",
                       {"levels/bonus/bonus.map", "sound/old.wav", "vant.exe"},
                       {L"VANT.EXE"},
                       {"levels/bonus/bonus.map", "sound/old.wav", "sound/volume.cfg", "vant.exe"},
                       {"sound/", "sound/volume.cfg", "vant.exe"}},
        left_over_case{"FolderOfTheArchiveStaysEmpty", {"music/track.ogg"}, {L"MUSIC"}, {"music/track.ogg"}, {"music/"}},
        left_over_case{"KeptInAnotherCase", {"Sound/Keep.WAV"}, {L"SOUND/KEEP.WAV"}, {"sound/keep.wav"},
                       {"sound/", "sound/keep.wav"}},
        left_over_case{"FolderWhereTheRecordHadAFile", {"data"}, {L"DATA/X.BIN"}, {"data/x.bin"},
                       {"data/", "data/x.bin"}},
        left_over_case{"AlreadyGone", {"gone.txt", "gone/deeper.txt"}, {}, {"mine.txt"}, {"mine.txt"}}),
    [](const testing::TestParamInfo<left_over_case>& info) { return std::string(info.param.name); });

class InTheWay : public WorkingFolder {};

last_install recorded(std::vector<std::string> names)
{
    std::vector<recorded_file> files;
    for (const std::string& name : names)
        files.push_back({fs::to_path(name), 0, 0, 0});
    return read_last_install(files);
}

// The file entry `relative` of `size` bytes with this CRC-32.
entry_place file_entry(const char* relative, std::uint64_t size, std::uint32_t crc, bool is_game = false,
                       bool players = false)
{
    fs::path name = fs::to_path(relative);
    return {name, in_data(name), false, is_game, players, size, crc};
}

entry_place folder_entry(const char* relative)
{
    fs::path name = fs::to_path(relative);
    return {name, in_data(name), true, false, false, 0, 0};
}

entry_plan plan(const entry_place& entry, const last_install& last)
{
    install_view view;
    return plan_entry(entry, last, view);
}

// The failure of planning the file entry `relative` and clearing its way,
// "" if none.
std::string clear_failure(const char* relative, const last_install& last)
{
    return failure_of([&] { clear_way(plan(file_entry(relative, 1, 0), last)); });
}

std::uint64_t written_time(const char* file)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExA(file, GetFileExInfoStandard, &data);
    return (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

class Unchanged : public WorkingFolder {};

// A file that its folder's listing shows at the size and time the record
// stored is taken to be what the last installation wrote, unread; any
// other is read. A file that nobody may read shows which: it cannot be
// found current by reading it, only written anew beside its place.
TEST_F(Unchanged, FileAtTheRecordsSizeAndTimeIsTakenUnreadAndAnyOtherIsRead)
{
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("xyz"), 3));
    write_file("!QMSH_data/sound/a.ogg", "xyz");
    const std::uint64_t time = written_time("!QMSH_data/sound/a.ogg");
    struct {
        const char* what;
        recorded_file recorded;
        std::uint32_t entry_crc;
        entry_action expected;
    } cases[] = {
        {"the record's size and time, the entry unchanged", {"sound/a.ogg", 3, crc, time}, crc, entry_action::leave},
        {"the record's size and time, the entry changed", {"sound/a.ogg", 3, crc, time}, crc + 1,
         entry_action::write_beside},
        {"another time", {"sound/a.ogg", 3, crc, time + 1}, crc, entry_action::write_beside},
        {"another size", {"sound/a.ogg", 4, crc, time}, crc, entry_action::write_beside},
        {"no time", {"sound/a.ogg", 3, crc, 0}, crc, entry_action::write_beside},
        {"not in the record", {"sound/b.ogg", 3, crc, time}, crc, entry_action::write_beside},
    };
    fs::handle locked{CreateFileA("!QMSH_data/sound/a.ogg", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    ASSERT_NE(locked.value, INVALID_HANDLE_VALUE);
    for (const auto& c : cases) {
        EXPECT_EQ(plan(file_entry("sound/a.ogg", 3, c.entry_crc), read_last_install({c.recorded})).action, c.expected)
            << c.what;
    }
}

class Plan : public WorkingFolder {};

// Each entry's plan, from what the install directory shows and the record;
// planning writes and removes nothing.
TEST_F(Plan, DecidesFromTheViewAndTheRecordAndTouchesNothing)
{
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("xyz"), 3));
    write_file("!QMSH_data/sound/a.ogg", "xyz");
    write_file("!QMSH_data/sound/b.ogg", "old");
    write_file("!QMSH_data/mine.cfg", "the player's");
    write_file("outside/x.ogg", "xyz");
    make_folder_link((folder / L"!QMSH_data" / L"linked").wstring(), (folder / L"outside").wstring());
    const std::uint64_t time = written_time("!QMSH_data/sound/a.ogg");
    const last_install last = read_last_install({{"sound/a.ogg", 3, crc, time}});
    const std::set<std::string> before = tree(".");
    struct {
        const char* what;
        entry_place entry;
        entry_action expected;
        const char* at;  // where it is written, made; "" when left
    } cases[] = {
        {"listed at the record's size and time", file_entry("sound/a.ogg", 3, crc), entry_action::leave, ""},
        {"another content", file_entry("sound/b.ogg", 3, crc), entry_action::write_beside,
         "./!QMSH_data/sound/~QMSH_partial"},
        {"missing", file_entry("sound/c.ogg", 3, crc), entry_action::write_in_place, "./!QMSH_data/sound/c.ogg"},
        {"in a missing folder", file_entry("music/d.ogg", 3, crc), entry_action::write_in_place,
         "./!QMSH_data/music/d.ogg"},
        {"the game's executable, missing", file_entry("vant.exe", 3, crc, true), entry_action::write_beside,
         "./!QMSH_data/vant.exe.partial"},
        {"the player's, there", file_entry("mine.cfg", 3, crc, false, true), entry_action::leave, ""},
        {"a folder there", folder_entry("sound/"), entry_action::leave, ""},
        {"a folder missing", folder_entry("maps/"), entry_action::write_in_place, "./!QMSH_data/maps/"},
    };
    for (const auto& c : cases) {
        entry_plan made = plan(c.entry, last);
        EXPECT_EQ(made.action, c.expected) << c.what;
        EXPECT_EQ(made.clear, clearing::nothing) << c.what;
        if (*c.at) {
            EXPECT_TRUE(fs::same_file_name(made.write_at, fs::to_path(c.at)))
                << c.what << ": " << fs::to_utf8(made.write_at);
        }
    }
    EXPECT_EQ(plan(file_entry("sound/a.ogg", 3, crc), last).listed_time, time) << "for the record";
    EXPECT_EQ(failure_of([&] { plan(file_entry("linked/x.ogg", 3, crc), last); }),
              "in the way of the game: \"./!QMSH_data/linked\": move it out of \"./!QMSH_data/\" and start the game "
              "again");
    EXPECT_EQ(tree("."), before);
}

const char* const blocked_data =
    "in the way of the game: \"./!QMSH_data/data\": move it out of \"./!QMSH_data/\" and start the game again";

// The plan names what goes; only its clearing removes it.
TEST_F(InTheWay, ThePlanNamesWhatGoesAndItsClearingRemovesIt)
{
    write_file("!QMSH_data/data", "v1");
    write_file("!QMSH_data/maps/x.bin", "v1");
    const last_install last = recorded({"data", "maps/x.bin"});
    entry_plan file_goes = plan(file_entry("data/x.bin", 1, 0), last);
    entry_plan folder_goes = plan(file_entry("maps", 1, 0), last);
    EXPECT_EQ(tree("!QMSH_data"), (std::set<std::string>{"data", "maps/", "maps/x.bin"}));
    EXPECT_EQ(file_goes.clear, clearing::file);
    EXPECT_EQ(fs::to_utf8(file_goes.cleared), "data");
    EXPECT_EQ(folder_goes.clear, clearing::folder);
    EXPECT_EQ(fs::to_utf8(folder_goes.cleared), "maps");

    clear_way(file_goes);
    clear_way(folder_goes);
    EXPECT_EQ(tree("!QMSH_data"), std::set<std::string>{});
}

TEST_F(InTheWay, FileOfTheLastInstallWhereAFolderMustBeGoes)
{
    write_file("!QMSH_data/data", "v1");
    EXPECT_EQ(clear_failure("data/x.bin", recorded({"data"})), "");
    EXPECT_EQ(tree("!QMSH_data"), std::set<std::string>{});
}

TEST_F(InTheWay, LeftOverOfTheLaunchersOwnGoes)
{
    write_file("!QMSH_data/data/~qmsh_PARTIAL", "cut short");
    EXPECT_EQ(clear_failure("data", recorded({})), "");
    EXPECT_EQ(tree("!QMSH_data"), std::set<std::string>{});
}

TEST_F(InTheWay, FolderOfTheLastInstallsFilesWhereAFileMustBeGoes)
{
    write_file("!QMSH_data/data/x.bin", "v2");
    stdfs::create_directories("!QMSH_data/data/empty");
    EXPECT_EQ(clear_failure("data", recorded({"data/x.bin"})), "");
    EXPECT_EQ(tree("!QMSH_data"), std::set<std::string>{});
}

// The player's, or nobody's: the box names it and everything stays.
TEST_F(InTheWay, AnythingElseIsNamedAndKept)
{
    write_file("!QMSH_data/data/x.bin", "v2");
    write_file("!QMSH_data/data/mine.txt", "the player's");
    EXPECT_EQ(clear_failure("data", recorded({"data/x.bin"})), blocked_data);
    EXPECT_EQ(tree("!QMSH_data"), (std::set<std::string>{"data/", "data/mine.txt", "data/x.bin"}));

    stdfs::remove_all("!QMSH_data/data");
    stdfs::create_directories("!QMSH_data/data");
    EXPECT_EQ(clear_failure("data", recorded({})), blocked_data) << "an empty folder";

    stdfs::remove_all("!QMSH_data/data");
    write_file("!QMSH_data/data", "the player's");
    EXPECT_EQ(clear_failure("data/x.bin", recorded({})), blocked_data);
    EXPECT_EQ(read_file("!QMSH_data/data"), "the player's");
}

// A link among the launcher's files is nobody's to follow, nor to remove.
TEST_F(InTheWay, FolderWithALinkInsideIsNamedAndKept)
{
    write_file("!QMSH_data/data/x.bin", "v2");
    write_file("outside/keep.txt", "the player's");
    make_folder_link((folder / L"!QMSH_data" / L"data" / L"linked").wstring(), (folder / L"outside").wstring());
    EXPECT_EQ(clear_failure("data", recorded({"data/x.bin"})), blocked_data);
    EXPECT_TRUE(file_exists(L"!QMSH_data\\data\\linked"));
    EXPECT_EQ(read_file("!QMSH_data/data/x.bin"), "v2");
    EXPECT_EQ(read_file("outside/keep.txt"), "the player's");
}

}  // namespace
