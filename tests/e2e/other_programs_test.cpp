// Other programs on a player's machine: a virus scanner that opens every
// new file for a while, a program that keeps a file of the game open, the
// game itself still running. The launcher waits for what lets go, names
// what does not, and leaves an install that it must not touch as it was.
#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace {

const std::vector<std::string> save = {"saves/", "saves/slot1.sav"};

std::wstring temporary_archive(const std::wstring& folder)
{
    return folder + L"\\~QMSH_temp";
}

std::wstring save_file(const std::wstring& folder)
{
    return in_data(folder, L"saves\\slot1.sav");
}

std::string listed(const std::vector<std::wstring>& names)
{
    std::string text;
    for (const std::wstring& name : names)
        text += "\n  " + utf8(name);
    return names.empty() ? " none" : text;
}

// A file of the install opened as a program that reads it opens it: others
// may read it too, but neither delete, rename nor replace it.
HANDLE hold_open(const std::wstring& file)
{
    return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// What a start under the scanner finds (made before the scanner watches)
// and must leave: its archive exactly, and the player's save if any.
struct scanned_case {
    const char* name;
    void (*prepare)(const std::wstring& folder);
    const wchar_t* launcher;
    const wchar_t* archive;
    bool has_save;
};

struct scanner_holds {
    const char* name;
    DWORD quick_ms;
    DWORD slow_ms;  // of the executable and the temporary archive
};

void PrintTo(const scanned_case& c, std::ostream* out)
{
    *out << c.name;
}

void PrintTo(const scanner_holds& h, std::ostream* out)
{
    *out << h.name << " (" << h.quick_ms << " ms, " << h.slow_ms << " ms)";
}

class UnderAScanner : public testing::TestWithParam<std::tuple<scanned_case, scanner_holds>> {};

// Every file the launcher writes is held for a while just after: the
// executable written under its temporary name before its rename, the
// temporary archive before its removal, a file written beside its place,
// the record. The launcher waits for each, and the start ends as it would
// without the scanner.
TEST_P(UnderAScanner, StartFinishesWithTheArchiveInstalledExactly)
{
    const auto& [c, holds] = GetParam();
    std::wstring folder = make_scratch(L"scanned_" + wide(c.name) + L"_" + wide(holds.name));
    c.prepare(folder);
    running_scanner scanner(folder, holds.quick_ms, holds.slow_ms);

    launch_result run = run_launcher(folder, L"", {}, 60000, c.launcher);
    expect_game_started(run, folder);
    EXPECT_EQ(differences(folder, c.archive, c.has_save ? save : std::vector<std::string>{}),
              std::vector<std::string>{});
    if (c.has_save) {
        EXPECT_EQ(read_file(save_file(folder)), "level 7");
    }
    EXPECT_FALSE(file_exists(temporary_archive(folder)));
    // The scanner watched in time: it saw the temporary archive come. On a
    // loaded machine it may look at a small one only once the launcher
    // has removed it, so what it held varies from run to run.
    std::vector<std::wstring> seen = scanner.changed();
    EXPECT_NE(std::find(seen.begin(), seen.end(), L"~QMSH_temp"), seen.end())
        << "the scanner did not see the temporary archive; it saw:" << listed(seen);
}

void nothing(const std::wstring&) {}

void installed_without_its_executable(const std::wstring& folder)
{
    start_game(folder, L"demo_launcher.exe");
    write_file(save_file(folder), "level 7");
    ASSERT_TRUE(DeleteFileW(in_data(folder, L"vant.exe").c_str()));
}

void first_version_installed(const std::wstring& folder)
{
    start_game(folder, update_v1);
    write_file(save_file(folder), "level 7");
}

INSTANTIATE_TEST_SUITE_P(
    , UnderAScanner,
    testing::Combine(
        testing::Values(scanned_case{"FirstStart", nothing, L"demo_launcher.exe", L"demo.zip", false},
                        // Writes its record too, under a temporary name first.
                        scanned_case{"RecordedFirstStart", nothing, update_v1, L"update_v1.zip", false},
                        scanned_case{"Repair", installed_without_its_executable, L"demo_launcher.exe", L"demo.zip", true},
                        scanned_case{"Update", first_version_installed, update_v2, L"update_v2.zip", true}),
        // A quicker scanner and a slower one: the launcher waits as long as
        // each holds a file, not for a time of its own.
        testing::Values(scanner_holds{"Short", 200, 1500}, scanner_holds{"Long", 300, 3000})),
    [](const testing::TestParamInfo<UnderAScanner::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A scanner that holds the temporary archive from its first write until
// well past the launcher's wait, and nothing else for long: the game is
// complete and starts once the wait is over, and a later start removes the
// archive once it is let go.
TEST(OtherPrograms, TemporaryArchiveHeldPastTheWaitLeavesTheGameStartedAndGoesLater)
{
    std::wstring folder = make_scratch(L"other_temp_held");
    {
        running_scanner scanner(folder, 0, 120000, {L"!QMSH_data\\vant.exe.partial", L"!QMSH_data\\vant.exe"});
        launch_result run = run_launcher(folder, L"", {}, 90000);
        expect_game_started(run, folder);
        EXPECT_GT(run.seconds, 29.0) << "the launcher gave up on the archive before the wait's end";
        EXPECT_EQ(differences(folder, L"demo.zip", {}), std::vector<std::string>{});
        EXPECT_TRUE(file_exists(temporary_archive(folder)));
        std::vector<std::wstring> held = scanner.held();
        EXPECT_NE(std::find(held.begin(), held.end(), L"~QMSH_temp"), held.end())
            << "the scanner did not hold the temporary archive; it held:" << listed(held);
    }
    start_game(folder, L"demo_launcher.exe");
    EXPECT_FALSE(file_exists(temporary_archive(folder)));
}

// A program that keeps a file of the game open and does not let go (a
// player's tool, a scanner that hangs): the launcher gives up on it within
// its bound and says which file and what to do; once the file is free, the
// next start finishes the update.
TEST(OtherPrograms, FileHeldForGoodIsNamedAndTheNextStartFinishes)
{
    std::wstring folder = make_scratch(L"other_held_for_good");
    start_game(folder, update_v1);
    write_file(save_file(folder), "level 7");
    HANDLE held = hold_open(in_data(folder, L"graphics\\tiles.dat"));  // which version 2 replaces
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    launch_result blocked = run_launcher(folder, L"", {}, 60000, update_v2);
    CloseHandle(held);
    EXPECT_TRUE(blocked.ended);
    EXPECT_LT(blocked.seconds, 45.0) << "the launcher waited past its bound";
    EXPECT_GT(blocked.seconds, 29.0) << "the launcher gave up before the wait's end";
    ASSERT_EQ(blocked.boxes.size(), 1u);
    // "<operation>: <the system's reason>: "<the file>": <what to do>"; the
    // system refuses a rename over a file held so with either reason.
    const std::wstring& box = blocked.boxes[0];
    const std::wstring named = L": \"./!QMSH_data/graphics/tiles.dat\": another program is using this file: close it, "
                               L"or wait for your virus scanner to finish, and start the game again";
    size_t colon = box.find(L": ");
    std::wstring operation = box.substr(0, colon);
    std::wstring rest = colon == std::wstring::npos ? L"" : box.substr(colon + 2);
    EXPECT_FALSE(operation.empty()) << utf8(box);
    EXPECT_TRUE(rest == system_text(ERROR_ACCESS_DENIED) + named || rest == system_text(ERROR_SHARING_VIOLATION) + named)
        << utf8(box);
    EXPECT_FALSE(file_exists(record_file(folder))) << "the game was started";
    EXPECT_EQ(read_file(save_file(folder)), "level 7");
    EXPECT_FALSE(file_exists(temporary_archive(folder)));

    start_game(folder, update_v2);
    EXPECT_EQ(differences(folder, L"update_v2.zip", save), std::vector<std::string>{});
}

// A player who starts the launcher of a new version while the game still
// runs: told at once, and nothing of the install is made, written, renamed
// or removed (the scanner, holding nothing, sees every change); once the
// game has ended, the update goes through.
TEST(OtherPrograms, UpdateWhileTheGameRunsTouchesNothingAndSaysSo)
{
    std::wstring folder = make_scratch(L"other_game_running");
    {
        // The game plays on after its launcher has gone.
        inherited_environment inherited(game_environment(folder, {{L"VANT_QUIT_MS", L"60000"}}));
        launcher_process first(start_program(update_v1, L"", folder));
        ASSERT_TRUE(read_record(folder, "ready", 30000).has("ready")) << "the first version's game did not start";
    }

    launch_result refused;
    std::vector<std::wstring> changes;
    {
        running_scanner watch(folder, 0, 0);
        refused = run_launcher(folder, L"", {}, 60000, update_v2);
        changes = watch.changed();
    }
    game_record games = read_record(folder, "pid", 0);
    for (const std::string& pid : games.values("pid"))
        end_game(game_record{{{"pid", pid}}});
    DeleteFileW(record_file(folder).c_str());

    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.boxes, std::vector<std::wstring>{L"the game is running: close it and start the launcher again"});
    EXPECT_LT(refused.seconds, 10.0);
    EXPECT_EQ(changes, std::vector<std::wstring>{}) << "changed:" << listed(changes);
    EXPECT_EQ(differences(folder, L"update_v1.zip", {}), std::vector<std::string>{});
    EXPECT_EQ(games.values("pid").size(), 1u) << "the game was started again";

    start_game(folder, update_v2);
    EXPECT_EQ(differences(folder, L"update_v2.zip", {}), std::vector<std::string>{});
}

// An install that the game starts from, and the launcher that starts it.
struct installed_case {
    const char* name;
    void (*install)(const std::wstring& folder);
    const wchar_t* launcher;
};

void PrintTo(const installed_case& c, std::ostream* out)
{
    *out << c.name;
}

class LeftOverTemporaryArchive : public testing::TestWithParam<installed_case> {};

// A start cut short after its installation (killed, or its last removal
// refused) leaves the temporary archive: the next start takes it away,
// one that goes straight to the game too.
TEST_P(LeftOverTemporaryArchive, IsRemovedByTheNextStart)
{
    std::wstring folder = make_scratch(L"left_over_temp_" + wide(GetParam().name));
    GetParam().install(folder);
    write_file(temporary_archive(folder), std::string("PK\3\4") + std::string(3000, 'x'));

    expect_game_started(run_launcher(folder, L"", {}, 30000, GetParam().launcher), folder);
    EXPECT_FALSE(file_exists(temporary_archive(folder)));
}

INSTANTIATE_TEST_SUITE_P(, LeftOverTemporaryArchive,
                         testing::Values(installed_case{"GameInstalled", install_standin, L"demo_launcher.exe"},
                                         installed_case{"RecordedInstall",
                                                        [](const std::wstring& folder) { start_game(folder, update_v2); },
                                                        update_v2}),
                         [](const testing::TestParamInfo<installed_case>& info) { return std::string(info.param.name); });

BOOL CALLBACK note_label(HWND child, LPARAM label)
{
    wchar_t class_name[16] = L"";
    GetClassNameW(child, class_name, 16);
    if (lstrcmpiW(class_name, L"Static") == 0) {
        wchar_t text[512] = L"";
        GetWindowTextW(child, text, 512);
        *reinterpret_cast<std::wstring*>(label) = text;
    }
    return TRUE;
}

struct label_search {
    DWORD process_id;
    std::wstring label;
};

BOOL CALLBACK find_label(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<label_search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->process_id && IsWindowVisible(window))
        EnumChildWindows(window, note_label, reinterpret_cast<LPARAM>(&search->label));
    return TRUE;
}

// The text line of the visible window of process `process_id`, "" if none.
std::wstring window_label(DWORD process_id)
{
    label_search search{process_id, L""};
    EnumWindows(find_label, reinterpret_cast<LPARAM>(&search));
    return search.label;
}

// While the launcher waits for a file, its window says which: a player who
// sees the bar stand still knows what to close. Let go of then, the file
// is replaced and the update finishes.
TEST(OtherPrograms, LoadingWindowNamesTheFileItWaitsFor)
{
    std::wstring folder = make_scratch(L"other_waiting_label");
    start_game(folder, update_v1);
    HANDLE held = hold_open(in_data(folder, L"graphics\\tiles.dat"));
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const std::wstring waiting = L"Waiting for another program to let go of \"./!QMSH_data/graphics/tiles.dat\"";
    std::wstring label;
    bool seen = false;
    launch_result answers;
    std::vector<HWND> answered;
    {
        inherited_environment inherited(game_environment(folder, {}));
        launcher_process launcher(start_program(update_v2, L"", folder));
        ULONGLONG started = GetTickCount64();
        while (WaitForSingleObject(launcher.info.hProcess, 20) == WAIT_TIMEOUT && GetTickCount64() - started < 60000) {
            std::wstring now = window_label(launcher.info.dwProcessId);
            label = now.empty() ? label : now;
            if (!seen && label == waiting) {
                seen = true;
                CloseHandle(held);
            }
            answer_boxes(launcher.info.dwProcessId, &answered, &answers);
        }
    }
    if (!seen)
        CloseHandle(held);
    game_record game = read_record(folder, "map");
    end_game(game);

    EXPECT_TRUE(seen) << "the window's last text: \"" << utf8(label) << "\"";
    EXPECT_EQ(answers.boxes, std::vector<std::wstring>{});
    EXPECT_EQ(game.value("map"), "1") << "the game was not started";
    EXPECT_EQ(differences(folder, L"update_v2.zip", {}), std::vector<std::string>{});
}

}  // namespace
