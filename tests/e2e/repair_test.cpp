// Starts that find a broken install or another version: they bring it to
// their own archive in place, whatever its shape, and remove nothing that
// the launcher did not put there.
#include "driver.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace stdfs = std::filesystem;

const wchar_t* const shape_v1 = L"shape_v1_launcher.exe";
const wchar_t* const shape_v2 = L"shape_v2_launcher.exe";

// With the default settings a start decides on the game executable alone:
// a player who deleted it (or an antivirus that took it) gets the game
// back, and the saves beside it stay.
TEST(Repair, InstallWithoutItsExecutableIsRepairedAndTheSavesStay)
{
    std::wstring folder = make_scratch(L"repair_saves");
    start_game(folder, L"demo_launcher.exe");
    write_file(in_data(folder, L"saves\\slot1.sav"), "level 7");
    write_file(in_data(folder, L"worlds\\Quillmarsh\\Quillmarsh.map"), "damaged too");
    ASSERT_TRUE(DeleteFileW(in_data(folder, L"vant.exe").c_str()));

    start_game(folder, L"demo_launcher.exe");
    EXPECT_EQ(differences(folder, L"demo.zip", {"saves/", "saves/slot1.sav"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(in_data(folder, L"saves\\slot1.sav")), "level 7");
}

// Version 1 has a file "data", version 2 a folder of that name: each update
// finishes, in either direction.
TEST(Repair, UpdateTurnsAFileIntoAFolderAndBack)
{
    std::wstring folder = make_scratch(L"repair_shape");
    start_game(folder, shape_v1);
    write_file(in_data(folder, L"saves\\slot1.sav"), "level 2");
    for (const wchar_t* launcher : {shape_v2, shape_v1, shape_v2}) {
        start_game(folder, launcher);
        std::wstring archive = launcher == shape_v1 ? L"shape_v1.zip" : L"shape_v2.zip";
        EXPECT_EQ(differences(folder, archive, {"saves/", "saves/slot1.sav"}), std::vector<std::string>{})
            << utf8(launcher);
    }
}

// A folder of the player's where the game's file must go is the player's to
// move: one box names it, and nothing in it is touched.
TEST(Repair, PlayersFolderInTheWayIsNamedAndKeptUntilMoved)
{
    std::wstring folder = make_scratch(L"repair_in_the_way");
    start_game(folder, shape_v1);
    ASSERT_TRUE(DeleteFileW(in_data(folder, L"data").c_str()));
    write_file(in_data(folder, L"data\\mine.txt"), "the player's");
    ASSERT_TRUE(DeleteFileW(in_data(folder, L"vant.exe").c_str()));

    launch_result blocked = run_launcher(folder, L"", {}, 60000, shape_v1);
    EXPECT_EQ(blocked.boxes, std::vector<std::wstring>{L"in the way of the game: \"./!QMSH_data/data\": move it out "
                                                        L"of \"./!QMSH_data/\" and start the game again"});
    EXPECT_EQ(blocked.beside_boxes, std::vector<std::wstring>{}) << "the loading window was still up";
    EXPECT_EQ(read_file(in_data(folder, L"data\\mine.txt")), "the player's");
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";

    ASSERT_TRUE(MoveFileW(in_data(folder, L"data").c_str(), (folder + L"\\moved").c_str()));
    start_game(folder, shape_v1);
    EXPECT_EQ(differences(folder, L"shape_v1.zip", {}), std::vector<std::string>{});
    EXPECT_EQ(read_file(folder + L"\\moved\\mine.txt"), "the player's");
}

// A folder of the install that the player moved elsewhere, leaving a link
// in its place (to another disk, say): the launcher removes nothing through
// it, neither the file the new version dropped nor the emptied folder.
TEST(Repair, UpdateRemovesNothingThroughALink)
{
    std::wstring folder = make_scratch(L"repair_link");
    std::wstring outside = make_scratch(L"repair_link_outside");
    start_game(folder, L"update_v1_launcher.exe");
    write_file(outside + L"\\bonus\\bonus.map", read_file(in_data(folder, L"levels\\bonus\\bonus.map")));
    stdfs::remove_all(in_data(folder, L"levels"));
    make_folder_link(in_data(folder, L"levels"), outside);

    start_game(folder, L"update_v2_launcher.exe");  // which no longer has levels/bonus/bonus.map
    EXPECT_EQ(tree(outside), (std::set<std::string>{"bonus/", "bonus/bonus.map"}));
    EXPECT_TRUE(file_exists(in_data(folder, L"levels\\bonus\\bonus.map")));
}

// An entry whose place lies through a link: the box names the link, and
// nothing is written or removed on the other side.
TEST(Repair, EntryBehindALinkIsNamedAndNothingIsWrittenThroughIt)
{
    std::wstring folder = make_scratch(L"repair_link_entry");
    std::wstring outside = make_scratch(L"repair_link_entry_outside");
    start_game(folder, L"update_v1_launcher.exe");
    for (const wchar_t* name : {L"keep.wav", L"old.wav"})
        write_file(outside + L"\\" + name, read_file(in_data(folder, std::wstring(L"sound\\") + name)));
    stdfs::remove_all(in_data(folder, L"sound"));
    make_folder_link(in_data(folder, L"sound"), outside);

    launch_result blocked = run_launcher(folder, L"", {}, 60000, L"update_v2_launcher.exe");
    EXPECT_EQ(blocked.boxes, std::vector<std::wstring>{L"in the way of the game: \"./!QMSH_data/sound\": move it out "
                                                        L"of \"./!QMSH_data/\" and start the game again"});
    EXPECT_EQ(tree(outside), (std::set<std::string>{"keep.wav", "old.wav"}));
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";
}

// The 8.3 name Windows gives a long file name, "" when it has none.
std::string short_name(const std::wstring& file)
{
    wchar_t found[MAX_PATH] = L"";
    if (!GetShortPathNameW(file.c_str(), found, MAX_PATH))
        return "";
    std::wstring name = stdfs::path(found).filename().wstring();
    return name == stdfs::path(file).filename().wstring() ? "" : utf8(name);
}

struct record_spelling {
    const char* name;
    std::string (*spelling)(const std::wstring& folder);
};

void PrintTo(const record_spelling& c, std::ostream* out)
{
    *out << c.name;
}

class RecordedSpelling : public testing::TestWithParam<record_spelling> {};

// An older launcher's record names a file that this version keeps, but
// spelt otherwise: the update keeps it.
TEST_P(RecordedSpelling, OfAKeptFileRemovesNothing)
{
    std::wstring folder = make_scratch(std::wstring(L"repair_spelling_") + wide(GetParam().name));
    start_game(folder, shape_v2);
    std::string spelling = GetParam().spelling(folder);
    if (spelling.empty())
        GTEST_SKIP() << "this file system gives no short names";
    // Another archive's record, that lists the kept file under that name.
    std::string record = read_file(install_record(folder));
    std::string files = record.substr(record.find('\n') + 1);
    write_file(install_record(folder), "install record 1 " + std::string(64, '0') + "\n" + files + "00000000 1 "
                                           + spelling + "\n");

    start_game(folder, shape_v2);
    EXPECT_EQ(differences(folder, L"shape_v2.zip", {}), std::vector<std::string>{}) << spelling;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RecordedSpelling,
    testing::Values(record_spelling{"DoubledSeparator", [](const std::wstring&) { return std::string("levels//level1.map"); }},
                    record_spelling{"OtherCase", [](const std::wstring&) { return std::string("KEEP/LongFileName.TXT"); }},
                    record_spelling{"ShortName",
                                  [](const std::wstring& folder) {
                                      std::string name = short_name(in_data(folder, L"keep\\longfilename.txt"));
                                      return name.empty() ? name : "keep/" + name;
                                  }}),
    [](const testing::TestParamInfo<record_spelling>& info) { return std::string(info.param.name); });

struct kill_case {
    const char* name;
    const wchar_t* when;  // the launcher is killed the moment this exists in the install
};

void PrintTo(const kill_case& c, std::ostream* out)
{
    *out << c.name;
}

class RepairKilled : public testing::TestWithParam<kill_case> {};

// A full-sized game that lost its executable, a folder and a file's
// content: a repair cut short anywhere is finished by the next start.
TEST_P(RepairKilled, IsFinishedByTheNextStart)
{
    std::wstring folder = make_scratch(std::wstring(L"repair_killed_") + wide(GetParam().name));
    const wchar_t* const launcher = L"bench_launcher.exe";
    start_game(folder, launcher);
    write_file(in_data(folder, L"saves\\slot1.sav"), "level 9");
    ASSERT_TRUE(DeleteFileW(in_data(folder, L"vant.exe").c_str()));
    stdfs::remove_all(in_data(folder, L"sound"));
    write_file(in_data(folder, L"worlds\\Quillmarsh\\Quillmarsh.map"), "damaged");

    ASSERT_TRUE(kill_launcher_when(folder, in_data(folder, GetParam().when), launcher))
        << "the repair ended before it could be interrupted";
    EXPECT_FALSE(file_exists(in_data(folder, L"vant.exe")));

    start_game(folder, launcher);
    EXPECT_EQ(differences(folder, L"bench.zip", {"saves/", "saves/slot1.sav"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(in_data(folder, L"saves\\slot1.sav")), "level 9");
}

INSTANTIATE_TEST_SUITE_P(Points, RepairKilled,
                         testing::Values(kill_case{"RemakingAFolder", L"sound"},
                                         kill_case{"WritingTheExecutable", L"vant.exe.partial"}),
                         [](const testing::TestParamInfo<kill_case>& info) { return std::string(info.param.name); });

struct damaged_exe_case {
    const char* name;
    const wchar_t* launcher;
    const wchar_t* archive;
    bool truncated;  // else zeroed, at its size and time
};

void PrintTo(const damaged_exe_case& c, std::ostream* out)
{
    *out << c.name;
}

class DamagedExecutable : public testing::TestWithParam<damaged_exe_case> {};

// A crash that zeroed the executable (its size and time kept, so that the
// record takes it for the one it wrote) or cut it short: Windows takes it
// for no program, and the start repairs the install and runs the game.
TEST_P(DamagedExecutable, IsRepairedAndTheGameStarts)
{
    std::wstring folder = make_scratch(std::wstring(L"damaged_exe_") + wide(GetParam().name));
    start_game(folder, GetParam().launcher);
    write_file(in_data(folder, L"saves\\slot1.sav"), "level 4");
    std::wstring exe = in_data(folder, L"vant.exe");
    std::string bytes = read_file(exe);
    ASSERT_GT(bytes.size(), 4096u);
    HANDLE file = CreateFileW(exe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written;
    GetFileTime(file, nullptr, nullptr, &written);
    std::string damage = GetParam().truncated ? bytes.substr(0, 1024) : std::string(bytes.size(), '\0');
    DWORD count = 0;
    WriteFile(file, damage.data(), static_cast<DWORD>(damage.size()), &count, nullptr);
    SetEndOfFile(file);
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);

    start_game(folder, GetParam().launcher);
    EXPECT_EQ(differences(folder, GetParam().archive, {"saves/", "saves/slot1.sav"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(in_data(folder, L"saves\\slot1.sav")), "level 4");
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedExecutable,
    testing::Values(damaged_exe_case{"Zeroed", L"demo_launcher.exe", L"demo.zip", false},
                    damaged_exe_case{"Truncated", L"demo_launcher.exe", L"demo.zip", true},
                    damaged_exe_case{"ZeroedAtItsRecordedSizeAndTime", L"update_v1_launcher.exe", L"update_v1.zip", false},
                    damaged_exe_case{"TruncatedWithARecord", L"update_v1_launcher.exe", L"update_v1.zip", true}),
    [](const testing::TestParamInfo<damaged_exe_case>& info) { return std::string(info.param.name); });

}  // namespace
