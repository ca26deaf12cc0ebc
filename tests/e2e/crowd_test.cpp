// Several launchers started at once in one folder, as a double or triple
// click does: one of them installs, the others wait for it, and every one
// starts the game from a complete install.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct started_launcher {
    explicit started_launcher(PROCESS_INFORMATION started) : process(started) {}
    launcher_process process;
    std::vector<HWND> seen;
    launch_result result;
};

using crowd = std::vector<std::unique_ptr<started_launcher>>;

// Each launcher's game records into a folder of its own: Wine appends to a
// file that several processes write by seeking to its end, so lines of one
// shared record could be lost.
std::wstring game_folder(const std::wstring& folder, size_t index)
{
    return folder + L"\\games\\" + std::to_wstring(index);
}

// Started in `folder`, or in `spelling`, another name of the same folder.
void start(crowd* launchers, const std::wstring& folder, const std::wstring& spelling = L"")
{
    std::wstring records = game_folder(folder, launchers->size());
    CreateDirectoryW((folder + L"\\games").c_str(), nullptr);
    CreateDirectoryW(records.c_str(), nullptr);
    inherited_environment record{{{L"VANT_RECORD", record_file(records)}}};
    launchers->push_back(std::make_unique<started_launcher>(
        start_program(L"bench_launcher.exe", L"", spelling.empty() ? folder : spelling)));
}

// Waits for every launcher to end, answering their boxes; false if one was
// still running after timeout_ms.
bool wait_for_all(crowd& launchers, DWORD timeout_ms)
{
    ULONGLONG started = GetTickCount64();
    for (;;) {
        bool running = false;
        for (auto& launcher : launchers) {
            answer_boxes(launcher->process.info.dwProcessId, &launcher->seen, &launcher->result);
            running = running || WaitForSingleObject(launcher->process.info.hProcess, 0) == WAIT_TIMEOUT;
        }
        if (!running)
            return true;
        if (GetTickCount64() - started > timeout_ms)
            return false;
        Sleep(50);
    }
}

std::vector<std::wstring> all_boxes(const crowd& launchers)
{
    std::vector<std::wstring> boxes;
    for (const auto& launcher : launchers)
        boxes.insert(boxes.end(), launcher->result.boxes.begin(), launcher->result.boxes.end());
    return boxes;
}

// How many games of the launchers first to end - 1 read their map, once
// each has recorded it or the wait ran out. Ends the games.
int games_on_the_map(const std::wstring& folder, size_t first, size_t end)
{
    int maps = 0;
    for (size_t i = first; i < end; ++i) {
        game_record game = read_record(game_folder(folder, i), "map", 20000);
        end_game(game);
        maps += game.value("map") == "1";
    }
    return maps;
}

bool has_visible_window(DWORD process_id)
{
    struct search {
        DWORD process_id;
        bool found;
    } s{process_id, false};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            s->found = s->found || (owner == s->process_id && IsWindowVisible(window));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

struct crowd_case {
    const char* name;
    int launchers;
    DWORD apart_ms;
};

void PrintTo(const crowd_case& c, std::ostream* out)
{
    *out << c.name;
}

class Crowd : public testing::TestWithParam<crowd_case> {};

TEST_P(Crowd, OneCompleteInstallAndEveryLauncherStartsTheGame)
{
    std::wstring folder = make_scratch(L"crowd_" + std::wstring(GetParam().name, GetParam().name + strlen(GetParam().name)));
    inherited_environment inherited(game_environment(folder, {}));
    crowd launchers;
    for (int i = 0; i < GetParam().launchers; ++i) {
        if (i > 0)
            Sleep(GetParam().apart_ms);
        start(&launchers, folder);
    }
    ASSERT_TRUE(wait_for_all(launchers, 180000));

    EXPECT_EQ(all_boxes(launchers), std::vector<std::wstring>{});
    EXPECT_EQ(games_on_the_map(folder, 0, GetParam().launchers), GetParam().launchers);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"bench.zip")), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
}

INSTANTIATE_TEST_SUITE_P(Clicks, Crowd,
                         testing::Values(crowd_case{"ThreeTogether", 3, 0}, crowd_case{"ThreeApart", 3, 300},
                                         crowd_case{"FiveTogether", 5, 0}, crowd_case{"FiveApart", 5, 300}),
                         [](const testing::TestParamInfo<crowd_case>& info) { return info.param.name; });

struct spelling_case {
    const char* name;
    std::wstring (*folder)();    // the folder, wiped
    std::wstring (*spelling)();  // another name for it
};

void PrintTo(const spelling_case& c, std::ostream* out)
{
    *out << c.name;
}

class CrowdSpelling : public testing::TestWithParam<spelling_case> {};

// Launchers started together in one folder reached by two names take turns
// as in one: the lock goes by the folder, not by its name.
TEST_P(CrowdSpelling, OneCompleteInstallWhateverTheFoldersName)
{
    std::wstring folder = GetParam().folder();
    std::wstring spelling = GetParam().spelling();
    inherited_environment inherited(game_environment(folder, {}));
    crowd launchers;
    for (int i = 0; i < 4; ++i)
        start(&launchers, folder, i % 2 ? spelling : folder);
    ASSERT_TRUE(wait_for_all(launchers, 180000));

    EXPECT_EQ(all_boxes(launchers), std::vector<std::wstring>{});
    EXPECT_EQ(games_on_the_map(folder, 0, launchers.size()), 4);
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"bench.zip")), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
}

// The test prefix's drive R: is a folder of the prefix, which drive Z:
// reaches too.
std::wstring drive_r_folder()
{
    std::wstring folder = build_dir() + L"\\wine\\drive_r";
    if (GetFileAttributesW(L"R:\\") == INVALID_FILE_ATTRIBUTES)
        throw std::runtime_error("drive R: is not mapped in this Wine prefix (scripts/wine-run maps it)");
    wipe_folder(folder);
    return folder;
}

std::wstring linked_folder()
{
    return make_scratch(L"spelling_real");
}

std::wstring link_to_it()
{
    std::wstring link = build_dir() + L"\\scratch\\spelling_link";
    make_folder_link(link, build_dir() + L"\\scratch\\spelling_real");
    return link;
}

INSTANTIATE_TEST_SUITE_P(
    Names, CrowdSpelling,
    testing::Values(spelling_case{"DriveLetter", drive_r_folder, [] { return std::wstring(L"R:\\"); }},
                    spelling_case{"Link", linked_folder, link_to_it}),
    [](const testing::TestParamInfo<spelling_case>& info) { return std::string(info.param.name); });

// The lock of a killed launcher is free: the one that waited for it, with
// no window of its own, installs from scratch.
TEST(CrowdKilled, WaitingLauncherInstallsCompletelyWhenTheInstallingOneIsKilled)
{
    std::wstring folder = make_scratch(L"crowd_killed");
    inherited_environment inherited(game_environment(folder, {}));
    crowd launchers;
    start(&launchers, folder);
    for (DWORD waited = 0; !file_exists(data_dir(folder) + L"\\graphics\\portraits"); waited += 1) {
        ASSERT_LT(waited, 120000u) << "the first launcher never got to unpacking";
        ASSERT_EQ(WaitForSingleObject(launchers[0]->process.info.hProcess, 1), static_cast<DWORD>(WAIT_TIMEOUT))
            << "the first launcher ended before it could be interrupted";
    }
    // Held still while the second one starts: on a fast machine it would
    // otherwise finish before it is killed.
    suspend_process(launchers[0]->process.info.dwProcessId);
    start(&launchers, folder);
    Sleep(500);
    EXPECT_FALSE(has_visible_window(launchers[1]->process.info.dwProcessId)) << "a waiting launcher showed a window";
    ASSERT_FALSE(file_exists(data_dir(folder) + L"\\vant.exe")) << "the first launcher finished before it was killed";
    TerminateProcess(launchers[0]->process.info.hProcess, 1);

    ASSERT_TRUE(wait_for_all(launchers, 180000));
    EXPECT_EQ(all_boxes(launchers), std::vector<std::wstring>{});
    EXPECT_EQ(games_on_the_map(folder, 1, 2), 1) << "the launcher that waited did not start the game";
    EXPECT_EQ(install_differences(data_dir(folder), manifest(L"bench.zip")), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(folder + L"\\~QMSH_temp"));
}

}  // namespace
