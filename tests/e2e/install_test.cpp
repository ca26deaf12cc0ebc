// First starts of real launchers, each built around a test archive as a
// packager would build it: what the player's folder holds afterwards, what
// the game was given, what the player is told when the installation cannot
// finish, and that the next start puts it right.
#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

namespace stdfs = std::filesystem;

// One box with `message`, alone on the screen, and no game.
void expect_failure(const launch_result& run, const std::wstring& folder, const std::wstring& message)
{
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{message});
    EXPECT_EQ(run.beside_boxes, std::vector<std::wstring>{}) << "the loading window was still up";
    Sleep(500);
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";
    EXPECT_FALSE(file_exists(data_dir(folder) + L"\\vant.exe")) << "a later start would run an incomplete game";
}

TEST(FirstStart, InstallsOverStaleStateStartsTheGameAndTheNextStartRunsItAtOnce)
{
    std::wstring folder = make_scratch(L"first_start");
    write_file(data_dir(folder) + L"\\worlds\\Quillmarsh\\Quillmarsh.map", "from an earlier attempt");
    write_file(folder + L"\\~QMSH_temp", std::string(1 << 20, 'x'));

    launch_result run = run_launcher(folder);
    expect_game_started(run, folder);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"demo.zip")), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));

    // A later start finds the game and leaves what the game saved alone.
    write_file(data_dir(folder) + L"\\save.dat", "saved by the game");
    launch_result again = run_launcher(folder);
    expect_game_started(again, folder);
    EXPECT_EQ(read_file(data_dir(folder) + L"\\save.dat"), "saved by the game");
}

TEST(FirstStart, FullSizedGameIsUnpackedExactly)
{
    std::wstring folder = make_scratch(L"full_game");
    launch_result run = run_launcher(folder, L"", {}, 180000, L"bench_launcher.exe");
    expect_game_started(run, folder);

    std::vector<archive_entry> entries = manifest(L"bench.zip");
    ASSERT_EQ(entries.size(), 2112u);
    EXPECT_EQ(install_differences(data_dir(folder), entries), std::vector<std::string>{});
    size_t files = 0, folders = 0;
    for (const std::string& item : tree(data_dir(folder)))
        ++(item.back() == '/' ? folders : files);
    EXPECT_EQ(files, 2094u);
    EXPECT_EQ(folders, 18u + 3u) << "graphics/, sound/ and worlds/ have no entry of their own";
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
}

// A game whose archive gives every figure in ZIP64 records, as tools write
// them for games of more than 65,535 entries or files over 4 GiB: built,
// checked and installed like any other.
TEST(FirstStart, Zip64GameIsUnpackedExactly)
{
    std::wstring folder = make_scratch(L"zip64_game");
    launch_result run = run_launcher(folder, L"", {}, 60000, L"zip64_launcher.exe");
    expect_game_started(run, folder);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"zip64_small.zip")), std::vector<std::string>{});
}

// Everything below the folder `root` (a "\\?\" path), as "a/b/" for
// folders and "a/c" for files, listed with the file functions.
std::set<std::string> listed(const std::wstring& root, const std::string& below = "")
{
    std::set<std::string> found;
    WIN32_FIND_DATAW item;
    HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &item);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &item)) {
        std::wstring name = item.cFileName;
        if (name == L"." || name == L"..")
            continue;
        bool folder = item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        found.insert(below + utf8(name) + (folder ? "/" : ""));
        if (folder)
            found.merge(listed(root + L"\\" + name, below + utf8(name) + "/"));
    }
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    return found;
}

// A game unpacked a few folders deep, where the absolute paths of its files
// pass MAX_PATH, to which Windows limits a relative path even with long
// paths enabled. Wine's file functions limit no path: there the file trace
// shows that the launcher's calls for the game's files carried the "\\?\"
// form.
TEST(FirstStart, InstallsWhereThePathsPassMaxPath)
{
    std::wstring base = build_dir() + L"\\scratch\\long_paths";
    ASSERT_LT(base.size(), 200u) << "the build folder lies too deep for this test";
    // 230 characters: a folder Windows can make current, its game's paths
    // longer than 260.
    std::wstring folder = base + L"\\" + std::wstring(229 - base.size(), L'p');
    // Under Wine std::filesystem walks no tree this deep, with the prefix or
    // without: an earlier run's install is moved up before it goes.
    std::wstring moved = base + L"_old";
    stdfs::remove_all(moved);
    MoveFileW((L"\\\\?\\" + data_dir(folder)).c_str(), moved.c_str());
    stdfs::remove_all(moved);
    make_scratch(folder.substr(folder.find(L"long_paths")));

    launch_result run = run_launcher(folder, L"", {{L"WINEDEBUG", L"+pid,+file"}});
    expect_game_started(run, folder);
    // Read back entry by entry, for the same reason.
    std::set<std::string> expected;
    for (const archive_entry& e : manifest(L"demo.zip")) {
        for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1))
            expected.insert(e.name.substr(0, slash + 1));
        expected.insert(e.name);
        std::wstring place = L"\\\\?\\" + data_dir(folder) + L"\\" + wide(e.name);
        std::replace(place.begin(), place.end(), L'/', L'\\');
        if (e.name.back() == '/') {
            DWORD attributes = GetFileAttributesW(place.c_str());
            EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) << e.name;
            continue;
        }
        std::string bytes = read_file(place);
        EXPECT_EQ(bytes.size(), e.size) << e.name;
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())), e.crc)
            << e.name;
    }
    EXPECT_EQ(listed(L"\\\\?\\" + data_dir(folder)), expected);
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));

    std::string prefixed = "\\\\?\\" + utf8(folder) + "\\!QMSH_data\\";
    size_t longest = 0;
    for (const std::string& path : file_call_paths(run)) {
        if (path.find("Quillmarsh") == std::string::npos)
            continue;
        EXPECT_EQ(path.rfind(prefixed, 0), 0u) << path;
        longest = std::max(longest, path.size() - 4);
    }
    EXPECT_GT(longest, static_cast<size_t>(MAX_PATH)) << "no call for the world's files beyond MAX_PATH in the trace";
}

class FirstStartInAFolderNamedIn : public testing::TestWithParam<const wchar_t*> {};

std::string language_name(const testing::TestParamInfo<const wchar_t*>& info)
{
    const char* const names[] = {"Cyrillic", "Japanese", "Emoji"};
    return names[info.index];
}

// Names outside any one legacy code page, in the folder and in the archive.
TEST_P(FirstStartInAFolderNamedIn, InstallsEveryNameAndStartsTheGame)
{
    std::wstring folder = make_scratch(std::wstring(L"first_start\\") + GetParam());
    launch_result run = run_launcher(folder, L"", {}, 60000, L"utf8_launcher.exe");
    expect_game_started(run, folder);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"utf8_names.zip")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Languages, FirstStartInAFolderNamedIn,
                         testing::Values(L"\u0418\u0433\u0440\u044b", L"\u30b2\u30fc\u30e0 \u65e5\u672c",
                                         L"play \U0001f3ae now"),
                         language_name);

// A launcher with a packager's settings: every one of them takes effect,
// on the first start and on a later one.
TEST(FirstStart, LauncherWithOtherSettingsInstallsAndStartsItsGame)
{
    std::wstring folder = make_scratch(L"custom_settings");
    std::string dir = utf8(folder);
    std::string command_line =
        "\"" + dir + "\\\\./!MINE_data/./Game/WineMine.exe\" \"" + dir + "\\!MINE_data\\levels\\easy.map\"";
    auto start = [&] {
        DeleteFileW(record_file(folder).c_str());
        launch_result run = run_launcher(folder, L"", {}, 60000, L"custom_launcher.exe");
        game_record game = read_record(folder, "map");
        end_game(game);
        EXPECT_EQ(run.boxes, std::vector<std::wstring>{});
        EXPECT_EQ(game.value("cmdline"), command_line);
        EXPECT_EQ(game.value("map"), "1");
    };

    start();
    EXPECT_EQ(install_differences(folder + L"\\!MINE_data", manifest(L"custom.zip")), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(folder + L"\\!QMSH_data"));
    EXPECT_FALSE(file_exists(folder + L"\\~MINE_temp"));

    write_file(folder + L"\\!MINE_data\\save.dat", "saved by the game");
    start();
    EXPECT_EQ(read_file(folder + L"\\!MINE_data\\save.dat"), "saved by the game") << "the later start installed again";
}

// A file of the player's where the archive has a folder named in Cyrillic.
TEST(FirstStartFailure, BoxShowsANameInAnyLanguageIntact)
{
    std::wstring folder = make_scratch(L"utf8_in_the_way");
    write_file(data_dir(folder) + L"\\\u0418\u0433\u0440\u044b", "the player's");
    launch_result run = run_launcher(folder, L"", {}, 60000, L"utf8_launcher.exe");
    expect_failure(run, folder, L"in the way of the game: \"./!QMSH_data/\u0418\u0433\u0440\u044b\": move it out of "
                                L"\"./!QMSH_data/\" and start the game again");
    EXPECT_EQ(read_file(data_dir(folder) + L"\\\u0418\u0433\u0440\u044b"), "the player's");
}

TEST(FirstStartFailure, DamagedArchiveIsReportedWithTheWindowGoneAndNoGame)
{
    std::wstring folder = make_scratch(L"damaged");
    launch_result run = run_launcher(folder, L"", {}, 60000, L"damaged_launcher.exe");
    expect_failure(run, folder, L"error -3: \"./!QMSH_data/big.txt\"");
    // What the launcher wrote for itself goes, so that a disk that ran full
    // gets its space back; what it unpacked stays for the next start.
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    EXPECT_FALSE(file_exists(data_dir(folder) + L"\\vant.exe.partial"));
    EXPECT_TRUE(file_exists(data_dir(folder) + L"\\big.txt"));
}

// The archive fits on the disk, the unpacked game does not until the player
// makes room: the launcher says how much it needs before it writes anything.
TEST(FirstStartFailure, FullDiskIsReportedAndTheNextStartInstallsCompletely)
{
    std::wstring volume = stdfs::path(TEST_VOLUMES_WINE L"/small-disk").make_preferred().wstring();
    if (!file_exists(volume + L"\\.mounted"))
        GTEST_SKIP() << "no small disk here: tests/volumes could not mount one (it needs root)";
    std::wstring folder = volume + L"\\game";
    stdfs::remove_all(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    write_file(volume + L"\\filler", std::string(3 << 20, 'f'));

    launch_result full = run_launcher(folder, L"", {}, 60000, L"full_disk_launcher.exe");
    ASSERT_EQ(full.boxes.size(), 1u);
    const std::wstring& box = full.boxes[0];
    EXPECT_EQ(box.rfind(L"not enough free disk space: the game needs ", 0), 0u) << utf8(box);
    EXPECT_NE(box.find(L" MB more on "), std::wstring::npos) << utf8(box);
    expect_failure(full, folder, box);
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    EXPECT_FALSE(file_exists(data_dir(folder))) << "something was written";

    DeleteFileW((volume + L"\\filler").c_str());
    launch_result roomy = run_launcher(folder, L"", {}, 60000, L"full_disk_launcher.exe");
    expect_game_started(roomy, folder);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"full_disk.zip")), std::vector<std::string>{});
    stdfs::remove_all(folder);
}

// A folder closed to the launcher (read-only, on a disc, Program Files):
// one box that says what the player can do, whether the install directory
// is there already (an administrator installed the game) or not.
TEST(FirstStartFailure, FolderClosedToTheLauncherSaysToMoveTheGame)
{
    std::wstring volume = stdfs::path(TEST_VOLUMES_WINE L"/read-only").make_preferred().wstring();
    if (CreateDirectoryW((volume + L"\\probe").c_str(), nullptr)) {
        RemoveDirectoryW((volume + L"\\probe").c_str());
        GTEST_SKIP() << "no read-only folder here: tests/volumes could not mount one (it needs root)";
    }
    const std::wstring advice = L": move the game to a folder you can write to (not Program Files)";
    struct {
        const wchar_t* folder;
        std::wstring box;
    } cases[] = {
        {L"", L"create_directory: " + system_text(ERROR_ACCESS_DENIED) + L": \"./!QMSH_data/\"" + advice},
        {L"\\installed", L"could not open destination file" + advice},
    };
    for (const auto& c : cases) {
        std::wstring folder = volume + c.folder;
        expect_failure(run_launcher(folder), folder, c.box);
        EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    }
}

struct clash_case {
    const char* name;
    const wchar_t* launcher;
};

void PrintTo(const clash_case& c, std::ostream* out)
{
    *out << c.name;
}

class NamesThatClash : public testing::TestWithParam<clash_case> {};

// An archive the build's name rules would have refused, in a launcher built
// without them: the launcher refuses it too, before it writes anything.
TEST_P(NamesThatClash, AreRefusedBeforeAnythingIsWritten)
{
    std::wstring folder = make_scratch(std::wstring(L"clash_") + wide(GetParam().name));
    launch_result run = run_launcher(folder, L"", {}, 60000, GetParam().launcher);
    expect_failure(run, folder, L"invalid entry name");
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
    EXPECT_FALSE(file_exists(data_dir(folder)));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, NamesThatClash,
    testing::Values(clash_case{"InCase", L"clash_case_launcher.exe"},
                    clash_case{"InCaseBeyondAscii", L"clash_unicode_launcher.exe"},
                    clash_case{"Twice", L"clash_duplicate_launcher.exe"},
                    clash_case{"FileAndFolder", L"clash_file_folder_launcher.exe"},
                    clash_case{"FileAndFolderBeyondAscii", L"utf8_clash_launcher.exe"},
                    clash_case{"TheGamesOwnPartial", L"clash_game_partial_launcher.exe"},
                    clash_case{"TheLaunchersOwn", L"clash_reserved_launcher.exe"}),
    [](const testing::TestParamInfo<clash_case>& info) { return std::string(info.param.name); });

TEST(FirstStartFailure, LauncherKilledWhileUnpackingIsInstalledAgainOnTheNextStart)
{
    std::wstring folder = make_scratch(L"killed");
    ASSERT_TRUE(kill_launcher_when(folder, data_dir(folder) + L"\\graphics\\portraits", L"bench_launcher.exe"))
        << "the installation ended before it could be interrupted";
    ASSERT_FALSE(file_exists(data_dir(folder) + L"\\worlds"));

    launch_result run = run_launcher(folder, L"", {}, 180000, L"bench_launcher.exe");
    expect_game_started(run, folder);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"bench.zip")), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
}

}  // namespace
