// Launchers that update in place: a newer one started where an older one
// installed brings the install to its own version and keeps the player's
// files; an update that cannot finish is finished by the next start.
#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

namespace stdfs = std::filesystem;


FILETIME written_at(const std::wstring& file)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

bool same_time(const FILETIME& a, const FILETIME& b)
{
    return CompareFileTime(&a, &b) == 0;
}

TEST(UpdateInPlace, BringsTheInstallToTheNewVersionKeepingThePlayersFiles)
{
    std::wstring folder = make_scratch(L"update");
    start_game(folder, update_v1);
    write_file(data_dir(folder) + L"\\saves\\slot1.sav", "level 7");
    write_file(data_dir(folder) + L"\\sound\\volume.cfg", "80");  // beside a file the update removes
    write_file(folder + L"\\notes.txt", "beside the install");
    const std::wstring kept_file = data_dir(folder) + L"\\sound\\keep.wav";
    FILETIME kept_time = written_at(kept_file);
    FILETIME game_time = written_at(data_dir(folder) + L"\\vant.exe");
    // A record is only a file in the player's folder: what it names outside
    // the install directory is never the launcher's to remove.
    std::string record = read_file(install_record(folder));
    write_file(install_record(folder), record + "00000000 18 ../notes.txt\n00000000 18 C:/notes.txt\n");

    start_game(folder, update_v2);
    EXPECT_EQ(differences(folder, L"update_v2.zip", {"saves/", "saves/slot1.sav", "sound/volume.cfg"}),
              std::vector<std::string>{});
    EXPECT_FALSE(file_exists(data_dir(folder) + L"\\levels")) << "the folder its only file left stays";
    EXPECT_EQ(read_file(folder + L"\\notes.txt"), "beside the install");
    EXPECT_TRUE(same_time(written_at(kept_file), kept_time)) << "an unchanged file was written again";
    EXPECT_TRUE(same_time(written_at(data_dir(folder) + L"\\vant.exe"), game_time));
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));

    // The record names this launcher's archive: the next start goes
    // straight to the game and leaves the record as it was.
    FILETIME record_time = written_at(install_record(folder));
    start_game(folder, update_v2);
    EXPECT_TRUE(same_time(written_at(install_record(folder)), record_time)) << "the install was checked again";
}

TEST(UpdateInPlace, CompletesAnInstallMadeWithoutARecordAndLosesNothing)
{
    std::wstring folder = make_scratch(L"update_unrecorded");
    start_game(folder, L"update_v1_plain_launcher.exe");
    ASSERT_FALSE(file_exists(install_record(folder)));
    write_file(data_dir(folder) + L"\\saves\\slot1.sav", "level 3");

    start_game(folder, update_v2);
    // Files of the old version are not known to be the launcher's: kept.
    EXPECT_EQ(differences(folder, L"update_v2.zip",
                          {"saves/", "saves/slot1.sav", "sound/old.wav", "levels/", "levels/bonus/",
                           "levels/bonus/bonus.map"}),
              std::vector<std::string>{});
    EXPECT_TRUE(file_exists(install_record(folder)));
}

// A player who deleted the install folder while the game ran is left with
// the one file the game held: its executable.
TEST(UpdateInPlace, RestoresAnInstallOfWhichOnlyTheExecutableIsLeft)
{
    std::wstring folder = make_scratch(L"update_restore");
    start_game(folder, update_v2);
    for (const auto& item : stdfs::directory_iterator(data_dir(folder)))
        if (item.path().filename() != L"vant.exe")
            stdfs::remove_all(item.path());

    start_game(folder, update_v2);
    EXPECT_EQ(differences(folder, L"update_v2.zip", {}), std::vector<std::string>{});
}

// Files the packager made the player's (a config the player edits): an
// update leaves them as the player has them and never removes one the new
// version dropped; one that is missing is installed again. The record
// lists none of them: they are not the launcher's.
TEST(UpdateInPlace, PlayersFilesAreKeptNeverRemovedAndInstalledWhenMissing)
{
    std::wstring folder = make_scratch(L"update_players");
    const std::wstring tiles = data_dir(folder) + L"\\graphics\\tiles.dat";
    const std::wstring old_sound = data_dir(folder) + L"\\sound\\old.wav";
    start_game(folder, L"players_v1_launcher.exe");
    EXPECT_EQ(differences(folder, L"update_v1.zip", {}), std::vector<std::string>{});
    write_file(tiles, "the player's key bindings");

    start_game(folder, L"players_v2_launcher.exe");
    EXPECT_EQ(read_file(tiles), "the player's key bindings");
    EXPECT_EQ(differences(folder, L"update_v2.zip", {"sound/old.wav"}),
              std::vector<std::string>{"other content in graphics/tiles.dat"});
    std::string record = read_file(install_record(folder));
    EXPECT_EQ(record.find("tiles.dat"), std::string::npos) << record;

    ASSERT_TRUE(DeleteFileW(tiles.c_str()));
    ASSERT_TRUE(DeleteFileW((data_dir(folder) + L"\\vant.exe").c_str()));
    start_game(folder, L"players_v2_launcher.exe");
    EXPECT_EQ(differences(folder, L"update_v2.zip", {"sound/old.wav"}), std::vector<std::string>{});
    EXPECT_TRUE(file_exists(old_sound));
}

// Files copied from a disc, or left read-only by another tool: Windows
// neither replaces nor deletes them as they are (Wine deletes none, but
// replaces them), yet an update replaces and removes them as any others,
// the record among them.
TEST(UpdateInPlace, ReadOnlyFilesAreReplacedAndRemovedLikeAnyOthers)
{
    std::wstring folder = make_scratch(L"update_read_only");
    start_game(folder, update_v1);
    int marked = 0;
    for (const auto& item : stdfs::recursive_directory_iterator(data_dir(folder)))
        if (item.is_regular_file())
            marked += SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_READONLY) ? 1 : 0;
    ASSERT_GT(marked, 0);

    start_game(folder, update_v2);
    EXPECT_EQ(differences(folder, L"update_v2.zip", {}), std::vector<std::string>{});
}

// The record's format is the one the README gives: "crc size name" for each
// file, in archive order, after the line naming the archive.
void set_written_at(const std::wstring& file, const FILETIME& time)
{
    HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << utf8(file);
    SetFileTime(handle, nullptr, nullptr, &time);
    CloseHandle(handle);
}

FILETIME later(FILETIME time, std::uint64_t seconds)
{
    ULARGE_INTEGER t{{time.dwLowDateTime, time.dwHighDateTime}};
    t.QuadPart += seconds * 10000000;
    return {t.LowPart, t.HighPart};
}

// A repair (or an update) takes a file whose size and time are those the
// record stored as the one the last install wrote, without reading it, and
// reads and checks any other: changed behind the record's back with the
// record's size and time, a file stays as it is (the risk that copying
// tools take too); with another size or another time it is caught.
TEST(UpdateInPlace, FilesAtTheRecordsSizeAndTimeAreTakenUnreadAndAnyOtherIsChecked)
{
    std::wstring folder = make_scratch(L"update_unread");
    start_game(folder, update_v2);
    const std::wstring data = data_dir(folder);
    struct change {
        const wchar_t* file;
        std::size_t keep_size;  // bytes kept; the rest flipped, or cut off when `cut`
        bool cut;
        std::uint64_t seconds_later;  // the time set afterwards, from the recorded one
    } changes[] = {
        {L"\\sound\\keep.wav", 100, false, 0},   // record's size and time: stays changed
        {L"\\graphics\\tiles.dat", 100, true, 0},  // another size: caught
        {L"\\sound\\new.wav", 100, false, 10},     // another time: read and caught
        {L"\\worlds\\Quillmarsh\\Quillmarsh.map", SIZE_MAX, false, 10},  // another time only: read, kept
    };
    for (const change& c : changes) {
        std::wstring file = data + c.file;
        FILETIME recorded = written_at(file);
        std::string bytes = read_file(file);
        if (c.cut)
            bytes.resize(c.keep_size);
        else
            for (std::size_t i = c.keep_size; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(~bytes[i]);
        write_file(file, bytes);
        set_written_at(file, later(recorded, c.seconds_later));
    }
    const std::string changed_keep = read_file(data + L"\\sound\\keep.wav");
    const FILETIME map_time = written_at(data + L"\\worlds\\Quillmarsh\\Quillmarsh.map");
    DeleteFileW((data + L"\\vant.exe").c_str());  // so that the next start repairs

    start_game(folder, update_v2);
    EXPECT_EQ(differences(folder, L"update_v2.zip", {}), std::vector<std::string>{"other content in sound/keep.wav"});
    EXPECT_EQ(read_file(data + L"\\sound\\keep.wav"), changed_keep);
    EXPECT_TRUE(same_time(written_at(data + L"\\worlds\\Quillmarsh\\Quillmarsh.map"), map_time))
        << "a file found current was written again";
}

TEST(UpdateInPlace, RecordListsEveryFileOfTheArchiveInOrder)
{
    std::wstring folder = make_scratch(L"update_record");
    // Over version 1: some files are left as they were, some written.
    start_game(folder, update_v1);
    start_game(folder, update_v2);
    std::istringstream record(read_file(install_record(folder)));
    std::string line;
    std::getline(record, line);
    EXPECT_EQ(line.rfind("install record 2 ", 0), 0u) << line;
    EXPECT_EQ(line.size(), std::string("install record 2 ").size() + 64);
    for (const archive_entry& entry : manifest(L"update_v2.zip")) {
        if (entry.name.back() == '/')
            continue;
        FILETIME time = written_at(data_dir(folder) + L"\\" + wide(entry.name));
        char figures[64];
        snprintf(figures, sizeof figures, "%08lx %lu %08lx%08lx ", entry.crc, static_cast<unsigned long>(entry.size),
                 time.dwHighDateTime, time.dwLowDateTime);
        ASSERT_TRUE(std::getline(record, line)) << "nothing for " << entry.name;
        EXPECT_EQ(line, figures + entry.name);
    }
    EXPECT_FALSE(std::getline(record, line)) << line;
}

// Killed while it writes the full-sized game over a small one: no start in
// between takes the install for either version, and the next start ends
// with exactly the new one, the old version's files gone too.
TEST(UpdateInPlace, UpdateKilledMidwayIsFinishedByTheNextStart)
{
    std::wstring folder = make_scratch(L"update_killed");
    start_game(folder, update_v1);
    ASSERT_TRUE(kill_launcher_when(folder, data_dir(folder) + L"\\graphics\\portraits", L"bench_update_launcher.exe"))
        << "the update ended before it could be interrupted";
    EXPECT_FALSE(file_exists(install_record(folder)));

    start_game(folder, L"bench_update_launcher.exe");
    EXPECT_EQ(differences(folder, L"bench.zip", {}), std::vector<std::string>{});
}

// The lines of a record with the time of each file taken out.
std::string without_times(const std::string& record)
{
    std::istringstream lines(record);
    std::string line, out;
    for (bool first = true; std::getline(lines, line); first = false) {
        std::size_t time = line.find(' ', line.find(' ') + 1);
        if (!first && time != std::string::npos)
            line.erase(time, 17);
        out += line + "\n";
    }
    return out;
}

// A record far larger than any update of this game could meet (a million
// lines, 100 MB, say) is no record: what it names stays, the install is
// checked as one without a record, and that takes no longer than with a
// record of the same files without their times, which has every file read.
TEST(UpdateInPlace, RecordFarLargerThanTheGameAllowsIsNoRecordAndTakesNoLonger)
{
    // A small game: reading such a record at all would take longer than
    // checking each of its files.
    const wchar_t* const launcher = L"update_v1_launcher.exe";
    std::wstring normal = make_scratch(L"update_record_normal");
    std::wstring huge = make_scratch(L"update_record_huge");
    for (const std::wstring& folder : {normal, huge}) {
        start_game(folder, launcher);
        write_file(data_dir(folder) + L"\\saves\\slot1.sav", "level 7");
    }
    // Records of another version of the game, without times: each start
    // updates, reading every file.
    const std::string other_archive = "install record 1 " + std::string(64, '0') + "\n";
    std::string written = read_file(install_record(normal));
    const std::string normal_record = other_archive + without_times(written.substr(written.find('\n') + 1));
    std::string huge_record = other_archive + "00000000 7 saves/slot1.sav\n";
    huge_record.reserve(101 << 20);
    const std::string padding(60, '0');
    for (int i = 0; huge_record.size() < (100u << 20); ++i)
        huge_record += "00000000 100 graphics/left over/" + padding + std::to_string(i) + ".dat\n";
    write_file(install_record(huge), huge_record);
    huge_record.clear();
    // The game quits at once: the launcher's watch ends with it.
    auto update = [&](const std::wstring& folder) {
        launch_result run = run_launcher(folder, L"", {{L"VANT_EXIT", L"1"}}, 240000, launcher);
        expect_game_started(run, folder);
        return run.seconds;
    };

    write_file(install_record(normal), normal_record);
    double before = update(normal);
    double with_huge_record = update(huge);
    write_file(install_record(normal), normal_record);
    double after = update(normal);

    EXPECT_LT(with_huge_record, 2 * std::max(before, after))
        << "normal updates took " << before << " s and " << after << " s";
    EXPECT_EQ(read_file(data_dir(huge) + L"\\saves\\slot1.sav"), "level 7");
    EXPECT_EQ(differences(huge, L"update_v1.zip", {"saves/", "saves/slot1.sav"}), std::vector<std::string>{});
    EXPECT_EQ(without_times(read_file(install_record(huge))), without_times(read_file(install_record(normal))));
}

}  // namespace
