// Runs the real launcher.exe in scratch working directories and observes
// what it did: its exit code, the "app throw" boxes it showed (read, then
// dismissed with OK) and what the stand-in game recorded.
#pragma once

#include "../installed_tree.h"
#include "../test_support.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// A new empty folder below build_dir()\scratch (or the drive root Q:\ that
// the test prefix maps), wiped first.
std::wstring make_scratch(const std::wstring& name);
void wipe_folder(const std::wstring& folder);

// The install directory of a launcher with the demo's tag started in `folder`.
std::wstring data_dir(const std::wstring& folder);
// `relative` ('\\'-separated) inside it.
std::wstring in_data(const std::wstring& folder, const std::wstring& relative);

// Two versions of one game, from launchers that update in place.
extern const wchar_t* const update_v1;
extern const wchar_t* const update_v2;

// What a test archive holds, from the manifest its build wrote beside it.
std::vector<archive_entry> manifest(const std::wstring& archive);

// The command line the launcher gives the game when started in `folder`
// (not a drive root), for the game executable `game_exe` (as its setting).
std::string expected_command_line(const std::wstring& folder, const std::string& game_exe = "./vant.exe");

// The game installed in folder\!QMSH_data\ as the launcher expects it.
void install_standin(const std::wstring& folder);

struct launch_result {
    bool ended = false;
    DWORD exit_code = STILL_ACTIVE;
    std::vector<std::wstring> boxes;  // texts of the "app throw" boxes, in order
    std::vector<std::wstring> beside_boxes;  // classes of its other windows shown with them
    double seconds = 0;               // from its start to its end
    FILETIME ended_at{};              // the system time when its end was seen
    DWORD process_id = 0;
    std::uint64_t trace_start = 0;    // where its trace begins in trace_file()
};

using environment = std::vector<std::pair<std::wstring, std::wstring>>;

// The environment a launcher started in `folder` passes to its game: the
// record file, a time after which the game ends by itself, then `game_env`.
environment game_environment(const std::wstring& folder, const environment& game_env);

// Environment variables set in this process for as long as it lives, so
// that the programs it starts (and theirs) inherit them.
struct inherited_environment {
    environment variables;
    explicit inherited_environment(environment set);
    ~inherited_environment();
};

// `program` (a name in build_dir() or a full path) started in `folder` with
// `arguments` after its name.
PROCESS_INFORMATION start_program(const std::wstring& program, const std::wstring& arguments,
                                  const std::wstring& folder);

// A started program, killed if still running when it goes.
struct launcher_process {
    PROCESS_INFORMATION info;
    explicit launcher_process(PROCESS_INFORMATION started) : info(started) {}
    ~launcher_process()
    {
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    launcher_process(const launcher_process&) = delete;
    launcher_process& operator=(const launcher_process&) = delete;
};

// Stops every thread of process `process_id` where it stands.
void suspend_process(DWORD process_id);

// Reads and dismisses the "app throw" boxes of process `process_id` not in
// `seen` yet, adding them to `result`.
void answer_boxes(DWORD process_id, std::vector<HWND>* seen, launch_result* result);

// Starts the launcher (or another build of it) in `folder` with `arguments`
// after its name and waits up to timeout_ms for it. The game it starts
// inherits `game_env`, a record file in `folder` and a time after which it
// ends by itself.
launch_result run_launcher(const std::wstring& folder, const std::wstring& arguments = L"",
                           const environment& game_env = {}, DWORD timeout_ms = 30000,
                           const std::wstring& program = L"demo_launcher.exe");  // as start_program

// Starts `program` in `folder` and kills it the moment `file` exists; false
// if it ended first or the file did not come within timeout_ms.
bool kill_launcher_when(const std::wstring& folder, const std::wstring& file, const std::wstring& program,
                        DWORD timeout_ms = 120000);

// What the stand-in game recorded: "key value" lines, read from the record
// file of `folder` once the game has written its `until` key (or the wait
// ran out). Ends the game afterwards.
struct game_record {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string value(const std::string& key) const;  // first value, "" if none
    std::vector<std::string> values(const std::string& key) const;  // every value, in order
    bool has(const std::string& key) const;
};
std::wstring record_file(const std::wstring& folder);
// Seconds from when `file` was last written to `time` (negative: before).
double seconds_since_written(const std::wstring& file, const FILETIME& time);
game_record read_record(const std::wstring& folder, const std::string& until, DWORD timeout_ms = 10000);
void end_game(const game_record& record);

// The launcher ended on its own with exit code 0, showed nothing and
// started the game in `folder` on the episode, with the demo's command
// line; the game is ended and its record removed, so that the next start
// records afresh. Returns what the game recorded.
game_record expect_game_started(const launch_result& run, const std::wstring& folder);

// `launcher` started in `folder` (the first start of a full-sized game
// included) and expect_game_started of it.
void start_game(const std::wstring& folder, const std::wstring& launcher);

// The install record in data_dir(folder).
std::wstring install_record(const std::wstring& folder);

// What the install in `folder` holds beyond `archive` besides the record and
// the files in `extras` (relative, '/'-separated, folders ending in '/'):
// empty when the install is exactly that version plus those.
std::vector<std::string> differences(const std::wstring& folder, const std::wstring& archive,
                                     std::vector<std::string> extras);

// A program started with WINEDEBUG=+pid,+msg in its environment writes its
// message trace to the test's captured stderr (scripts/wine-run), and this
// tells which WM_SETICON messages the launcher sent: to which window (as the
// game records it, "0x..."), small (0) or big (1), in order.
struct icon_message {
    std::string window;
    int kind;
};
std::vector<icon_message> icon_messages(const launch_result& run);

// Started with WINEDEBUG=+pid,+file, the paths that the launcher's file
// calls named, as the calls were given them.
std::vector<std::string> file_call_paths(const launch_result& run);

// A stand-in game started on its own, recording into folder's record file.
void start_standin(const std::wstring& folder, const environment& game_env = {});

// Another program on the player's machine (tests/scanner/scanner.cpp): it
// opens every file below `folder` that is new or changed, sharing reading
// and writing but not deletion, and holds it until `quick_ms` have passed
// since the last change it saw (`slow_ms` for programs and the temporary
// archive), as virus scanners and indexers do. It watches once constructed,
// leaves the game's record file alone, and is ended when it goes.
struct running_scanner {
    // `leave`: files it never opens, relative to the folder, besides the
    // game's record.
    running_scanner(const std::wstring& folder, DWORD quick_ms, DWORD slow_ms,
                    const std::vector<std::wstring>& leave = {});
    ~running_scanner();
    running_scanner(const running_scanner&) = delete;
    running_scanner& operator=(const running_scanner&) = delete;
    // Names relative to the folder ("!QMSH_data\vant.exe.partial"), in the
    // order it saw them: every change (a file made, written, renamed or
    // removed), and every file it held.
    std::vector<std::wstring> changed() const;
    std::vector<std::wstring> held() const;

    PROCESS_INFORMATION info{};
    std::wstring log;
};
