#include "driver.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stdfs = std::filesystem;

void wipe_folder(const std::wstring& folder)
{
    // An empty drive root cannot even be listed (it has no "." entry).
    std::error_code empty_root;
    // With an error code the iterator becomes the end iterator instead of throwing, so a folder
    // that cannot be listed counts as empty. The folder itself stays.
    for (const auto& entry : stdfs::directory_iterator(folder, empty_root))
        remove_tree(entry.path());
}

std::wstring make_scratch(const std::wstring& name)
{
    // A drive root cannot be removed and made again like a folder, so it is only emptied.
    if (name == L"Q:\\") {
        if (GetFileAttributesW(L"Q:\\") == INVALID_FILE_ATTRIBUTES)
            throw std::runtime_error("drive Q: is not mapped in this Wine prefix (scripts/wine-run maps it)");
        wipe_folder(name);
        return name;
    }
    // "crowd_killed" becomes scratch\crowd_killed under the build folder. What an earlier run left
    // there is removed first, so each test begins with an empty folder.
    stdfs::path folder = stdfs::path(build_dir()) / L"scratch" / name;
    remove_tree(folder);
    stdfs::create_directories(folder);
    return folder.wstring();
}

static std::wstring inside(const std::wstring& folder, const std::wstring& name)
{
    // The path operator adds a separator only where one is needed: "R:\" and "record.txt" give
    // "R:\record.txt", without a doubled backslash.
    return (stdfs::path(folder) / name).wstring();
}

std::wstring data_dir(const std::wstring& folder)
{
    return inside(folder, L"!QMSH_data");
}

std::wstring in_data(const std::wstring& folder, const std::wstring& relative)
{
    return data_dir(folder) + L"\\" + relative;
}

const wchar_t* const update_v1 = L"update_v1_launcher.exe";
const wchar_t* const update_v2 = L"update_v2_launcher.exe";

std::vector<archive_entry> manifest(const std::wstring& archive)
{
    // The archive's name keeps its extension: "bench.zip" is described by "bench.zip.manifest".
    return read_manifest(std::wstring(TEST_ARCHIVES_WINE) + L"\\" + archive + L".manifest");
}

// The text is compared exactly, so the odd separators count. For C:\g and vant.exe it is
// "C:\g\\./!QMSH_data/vant.exe" "C:\g\!QMSH_data\worlds\Quillmarsh\Quillmarsh.map", quotes
// included: two backslashes, then forward slashes in the program's path, single backslashes in the
// map's.
std::string expected_command_line(const std::wstring& folder, const std::string& game_exe)
{
    std::string dir = utf8(folder);
    return "\"" + dir + "\\\\./!QMSH_data/" + game_exe + "\" \"" + dir + "\\!QMSH_data\\worlds\\Quillmarsh\\Quillmarsh.map\"";
}

void install_standin(const std::wstring& folder)
{
    std::wstring data = inside(folder, L"!QMSH_data");
    stdfs::create_directories(data);
    // Without an overwrite option copy_file throws if the target exists, so the folder must not
    // hold a vant.exe yet.
    stdfs::copy_file(inside(build_dir(), L"vant.exe"), inside(data, L"vant.exe"));
    write_file(inside(data, L"worlds\\Quillmarsh\\Quillmarsh.map"), "name Quillmarsh\nsize 8 8\n");
}

std::wstring record_file(const std::wstring& folder)
{
    return inside(folder, L"record.txt");
}

// FILETIME counts steps of 100 ns in two 32-bit halves. They are joined into one signed number so
// that two times can be subtracted, even when the result is negative.
static std::int64_t ticks(const FILETIME& time)
{
    return (std::int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

double seconds_since_written(const std::wstring& file, const FILETIME& time)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data))
        throw std::runtime_error("cannot read the time of " + utf8(file));
    // Ten million ticks make a second: a difference of 25,000,000 gives 2.5. The result is
    // negative if the file was written after the given time.
    return (ticks(time) - ticks(data.ftLastWriteTime)) / 1e7;
}

inherited_environment::inherited_environment(environment set) : variables(std::move(set))
{
    // Set in list order, so of two entries with one name the later wins; game_environment relies
    // on this. A child gets its copy when it is created, so the object has to live only until the
    // start.
    for (const auto& [name, value] : variables)
        SetEnvironmentVariableW(name.c_str(), value.c_str());
}

inherited_environment::~inherited_environment()
{
    // The variables are deleted, not put back to earlier values. If an inner object sets a name
    // that an outer one also set, the name is gone once the inner one ends.
    for (const auto& [name, value] : variables)
        SetEnvironmentVariableW(name.c_str(), nullptr);
}

// EnumWindows hands its callback a single pointer, so this carries both the process to look for
// and what was found.
struct box_search {
    DWORD process_id;
    std::vector<HWND> found;
    std::vector<std::wstring> others;  // classes of its other visible windows
};

static BOOL CALLBACK find_box(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<box_search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Longer names are cut to fit: a class in "others" has at most 15 characters. The two texts
    // compared below fit whole.
    wchar_t class_name[16] = L"";
    wchar_t caption[32] = L"";
    GetClassNameW(window, class_name, 16);
    GetWindowTextW(window, caption, 32);
    if (owner != search->process_id || !IsWindowVisible(window))
        return TRUE;
    // "#32770" is the system's class for dialogs, message boxes included; the caption tells the
    // launcher's box from any other dialog.
    if (std::wstring(class_name) == L"#32770" && std::wstring(caption) == L"app throw")
        search->found.push_back(window);
    else
        search->others.push_back(class_name);
    // TRUE keeps the enumeration going, so "others" also gets the windows that come after the box.
    return TRUE;
}

// A message box keeps its text in the static control with id 0xFFFF.
void answer_boxes(DWORD process_id, std::vector<HWND>* seen, launch_result* result)
{
    box_search search{process_id, {}, {}};
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    for (HWND box : search.found) {
        // A box stays up until its own thread handles the click, so the next poll may meet it
        // again. The list of handles already seen keeps it from being recorded twice, and must be
        // the same list for the whole run.
        if (std::find(seen->begin(), seen->end(), box) != seen->end())
            continue;
        wchar_t text[4096] = L"";
        GetDlgItemTextW(box, 0xFFFF, text, 4096);
        seen->push_back(box);
        result->boxes.push_back(text);
        result->beside_boxes.insert(result->beside_boxes.end(), search.others.begin(), search.others.end());
        // Posted rather than sent, so the test does not wait for the box's thread. The message is
        // the one a click on OK would give the dialog.
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    }
}

// Suspends the threads found in one snapshot; a thread created after the snapshot keeps running.
// Nothing here resumes them, which suits a process that is about to be killed.
void suspend_process(DWORD process_id)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of the whole system, whatever process is wanted, so they
        // are sorted out here.
        if (entry.th32OwnerProcessID != process_id)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread) {
            SuspendThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

// A relative name is looked up in the build folder, an absolute one is used as it is. The caller
// owns both handles in the result and must close them. A start that fails for good throws.
PROCESS_INFORMATION start_program(const std::wstring& name, const std::wstring& arguments,
                                  const std::wstring& folder)
{
    std::wstring exe = stdfs::path(name).is_absolute() ? name : inside(build_dir(), name);
    std::wstring command_line = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR when many
    // processes start at once (seen with the tests side by side): that one
    // is tried again, every other failure is the test's.
    for (int tries = 1;; ++tries) {
        // The null environment gives the child this process's current variables, which is how
        // inherited_environment reaches it. The command line is passed as a writable buffer
        // because CreateProcessW may change it.
        if (CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                           &startup, &started))
            return started;
        DWORD code = GetLastError();
        // Three attempts at most, with 200 ms between them; the third failure throws whatever its
        // code.
        if (code != ERROR_INTERNAL_ERROR || tries == 3)
            throw std::runtime_error("cannot start " + utf8(name) + ", error " + std::to_string(code));
        Sleep(200);
    }
}

// The file scripts/wine-run sends this process's stderr to, "" if none.
static std::wstring trace_file()
{
    wchar_t unix_path[MAX_PATH] = L"";
    if (!GetEnvironmentVariableW(L"WINE_RUN_STDERR", unix_path, MAX_PATH))
        return L"";
    // Wine's drive Z: is the Unix root: "/tmp/err" becomes "Z:\tmp\err".
    std::wstring path = L"Z:" + std::wstring(unix_path);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

static std::uint64_t file_size(const std::wstring& file)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // No trace file, or one not there yet, counts as length 0, so a run can go on without a
    // captured trace.
    if (file.empty() || !GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

environment game_environment(const std::wstring& folder, const environment& game_env)
{
    environment variables = {{L"VANT_RECORD", record_file(folder)}, {L"VANT_QUIT_MS", L"8000"}};
    // Appended after the defaults so that the test's own values win: a VANT_QUIT_MS in game_env
    // replaces the 8 seconds.
    variables.insert(variables.end(), game_env.begin(), game_env.end());
    return variables;
}

launch_result run_launcher(const std::wstring& folder, const std::wstring& arguments, const environment& game_env,
                           DWORD timeout_ms, const std::wstring& program)
{
    inherited_environment inherited(game_environment(folder, game_env));
    launch_result result;
    // Taken before the start, so that everything the launcher traces lies behind this offset and
    // older output, perhaps from a reused process id, lies before it.
    result.trace_start = file_size(trace_file());
    ULONGLONG started = GetTickCount64();
    launcher_process launcher(start_program(program, arguments, folder));
    result.process_id = launcher.info.dwProcessId;

    std::vector<HWND> seen;
    // The wait doubles as the pause between polls: boxes are answered about every 50 ms, yet the
    // end of the process is noticed at once. After a timeout the result comes back without
    // "ended", and the time and exit code are not filled in.
    while (WaitForSingleObject(launcher.info.hProcess, 50) == WAIT_TIMEOUT) {
        answer_boxes(launcher.info.dwProcessId, &seen, &result);
        if (GetTickCount64() - started > timeout_ms)
            return result;
    }
    result.seconds = (GetTickCount64() - started) / 1000.0;
    GetSystemTimeAsFileTime(&result.ended_at);
    result.ended = true;
    GetExitCodeProcess(launcher.info.hProcess, &result.exit_code);
    return result;
}

// Returns true once the file has appeared and the launcher was told to end, false if it ended
// first or time ran out. Boxes are not answered meanwhile, so a launcher showing one waits until
// the timeout.
bool kill_launcher_when(const std::wstring& folder, const std::wstring& file, const std::wstring& program,
                        DWORD timeout_ms)
{
    inherited_environment inherited(game_environment(folder, {}));
    launcher_process launcher(start_program(program, L"", folder));
    ULONGLONG started = GetTickCount64();
    while (!file_exists(file)) {
        // Polls every millisecond so that the kill comes soon after the file appears.
        if (WaitForSingleObject(launcher.info.hProcess, 1) != WAIT_TIMEOUT || GetTickCount64() - started > timeout_ms)
            return false;
    }
    TerminateProcess(launcher.info.hProcess, 1);
    // TerminateProcess only begins the end; the wait lets the process go, with its open files,
    // before the caller looks at the folder.
    WaitForSingleObject(launcher.info.hProcess, 5000);
    return true;
}

// The lines of the captured trace that the launcher of `run` wrote: each
// begins with the writer's process id ("0100:0104:trace:...").
static std::vector<std::string> own_trace(const launch_result& run)
{
    std::wstring file = trace_file();
    if (file.empty())
        throw std::runtime_error("no captured trace: run the tests through ctest (scripts/wine-run captures it)");
    char sender[16];
    // The id is lower-case hex padded to four digits: process 256 gives "0100:". The colon keeps a
    // longer id with the same beginning from matching.
    snprintf(sender, sizeof sender, "%04lx:", run.process_id);
    std::istringstream trace(read_file(file).substr(run.trace_start));
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line);)
        if (line.rfind(sender, 0) == 0)
            lines.push_back(line);
    return lines;
}

std::vector<icon_message> icon_messages(const launch_result& run)
{
    // Lines look like "0100:0104:trace:msg:send_inter_thread_message hwnd 0x30048 msg 80 (WM_SETICON) wp 0 lp 1005c".
    const std::string sent = "send_inter_thread_message hwnd ";
    const std::string set_icon = " msg 80 (WM_SETICON) wp ";
    std::vector<icon_message> messages;
    for (const std::string& line : own_trace(run)) {
        size_t at = line.find(sent);
        if (at == std::string::npos)
            continue;
        size_t window = at + sent.size();
        size_t end = line.find(' ', window);
        if (line.compare(end, set_icon.size(), set_icon) == 0)
            messages.push_back({line.substr(window, end - window), std::stoi(line.substr(end + set_icon.size()))});
    }
    return messages;
}

std::vector<std::string> file_call_paths(const launch_result& run)
{
    // Every Win32 file function hands its path to this one, which traces it
    // as a C string: ...:trace:file:RtlDosPathNameToNtPathName_U_WithStatus (L"./a\\b",...
    const std::string converted = ":RtlDosPathNameToNtPathName_U_WithStatus (L\"";
    std::vector<std::string> paths;
    for (const std::string& line : own_trace(run)) {
        size_t at = line.find(converted);
        if (at == std::string::npos)
            continue;
        std::string path;
        // A backslash in the trace escapes the character after it, so it is dropped and that
        // character taken as it is: a\\b becomes a\b, and an escaped quote does not end the path.
        for (size_t i = at + converted.size(); i < line.size() && line[i] != '"'; ++i)
            path += line[i] == '\\' ? line[++i] : line[i];
        paths.push_back(path);
    }
    return paths;
}

// Starts the game without a launcher and returns at once. The process outlives its closed handles
// and ends by itself after 20 seconds unless game_env says otherwise.
void start_standin(const std::wstring& folder, const environment& game_env)
{
    environment variables = {{L"VANT_RECORD", record_file(folder)}, {L"VANT_QUIT_MS", L"20000"}};
    variables.insert(variables.end(), game_env.begin(), game_env.end());
    inherited_environment inherited(variables);
    PROCESS_INFORMATION game = start_program(L"vant.exe", L"", folder);
    CloseHandle(game.hThread);
    CloseHandle(game.hProcess);
}

std::string game_record::value(const std::string& key) const
{
    // The first line with the key wins. A missing key and a key without a value both give "", and
    // only has() tells them apart.
    for (const auto& [k, v] : lines)
        if (k == key)
            return v;
    return "";
}

std::vector<std::string> game_record::values(const std::string& key) const
{
    std::vector<std::string> found;
    for (const auto& [k, v] : lines)
        if (k == key)
            found.push_back(v);
    return found;
}

bool game_record::has(const std::string& key) const
{
    for (const auto& line : lines)
        if (line.first == key)
            return true;
    return false;
}

static game_record parse_record(const std::string& text)
{
    game_record record;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Only the first space splits, so values keep theirs: "cwd C:\my games" gives "cwd" and
        // "C:\my games". A line without a space, such as "ready", is a key with an empty value.
        size_t space = line.find(' ');
        if (space == std::string::npos)
            record.lines.emplace_back(line, "");
        else
            record.lines.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return record;
}

// Reads the whole record again every 50 ms until the key turns up. On a timeout it returns what is
// there, so the caller must check for the key. A record left by an earlier game would satisfy the
// wait at once.
game_record read_record(const std::wstring& folder, const std::string& until, DWORD timeout_ms)
{
    DWORD started = GetTickCount();
    for (;;) {
        game_record record = parse_record(read_file(record_file(folder)));
        // The unsigned difference stays right even when the tick count wraps round to zero.
        if (record.has(until) || GetTickCount() - started > timeout_ms)
            return record;
        Sleep(50);
    }
}

void end_game(const game_record& record)
{
    std::string pid = record.value("pid");
    if (pid.empty())
        return;
    // SYNCHRONIZE is needed for the wait below. If the process cannot be opened, as when it has
    // already ended, there is nothing more to do.
    HANDLE game = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(pid));
    if (!game)
        return;
    TerminateProcess(game, 0);
    WaitForSingleObject(game, 5000);
    CloseHandle(game);
}

game_record expect_game_started(const launch_result& run, const std::wstring& folder)
{
    // The game writes "map" after its pid, command line and arguments, so once "map" is there
    // those are too.
    game_record game = read_record(folder, "map");
    end_game(game);
    // Deleted so that the next start in this folder is not judged by old lines. The game must be
    // ended first, since a running one would create the file again with its next line.
    DeleteFileW(record_file(folder).c_str());
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.boxes, std::vector<std::wstring>{});
    EXPECT_EQ(game.value("cmdline"), expected_command_line(folder));
    EXPECT_EQ(game.value("map"), "1") << "the game could not read its map";
    return game;
}

std::wstring install_record(const std::wstring& folder)
{
    return data_dir(folder) + L"\\~QMSH_record";
}

void start_game(const std::wstring& folder, const std::wstring& launcher)
{
    expect_game_started(run_launcher(folder, L"", {}, 120000, launcher), folder);
}

std::vector<std::string> differences(const std::wstring& folder, const std::wstring& archive,
                                     std::vector<std::string> extras)
{
    extras.push_back("~QMSH_record");
    std::vector<std::string> found;
    for (const std::string& difference : install_differences(data_dir(folder), manifest(archive))) {
        bool allowed = false;
        // Only the exact "not in the archive" message is forgiven: with "save.dat" as an extra,
        // any other difference reported for that file still counts. The install record is allowed
        // in every call.
        for (const std::string& extra : extras)
            allowed = allowed || difference == "not in the archive: " + extra;
        if (!allowed)
            found.push_back(difference);
    }
    return found;
}

running_scanner::running_scanner(const std::wstring& folder, DWORD quick_ms, DWORD slow_ms,
                                 const std::vector<std::wstring>& leave)
    : log(stdfs::path(folder).wstring() + L".scanner.log")
{
    static int count = 0;
    // The process id and the counter keep the event's name apart from those of tests running side
    // by side and of other scanners in this process.
    std::wstring ready_name = L"scanner_ready_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++count);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    std::wstring arguments = L"\"" + folder + L"\" " + std::to_wstring(quick_ms) + L" " + std::to_wstring(slow_ms)
                           + L" " + ready_name + L" \"" + log + L"\" " + stdfs::path(record_file(folder)).filename().wstring();
    for (const std::wstring& name : leave)
        arguments += L" \"" + name + L"\"";
    info = start_program(L"scanner.exe", arguments, folder);
    HANDLE either[] = {ready, info.hProcess};
    // Wakes when the scanner signals that it is ready or when its process ends, whichever is
    // first; if both have happened, the lower index, ready, is reported.
    DWORD woke = WaitForMultipleObjects(2, either, FALSE, 30000);
    CloseHandle(ready);
    if (woke != WAIT_OBJECT_0) {
        // A constructor that throws gets no destructor call, so the process and its handles are
        // dealt with here.
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        throw std::runtime_error(woke == WAIT_OBJECT_0 + 1 ? "the scanner ended before it watched"
                                                           : "the scanner did not watch within 30 s");
    }
}

running_scanner::~running_scanner()
{
    // Its files are let go only once it has ended.
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

static std::vector<std::wstring> logged(const std::wstring& log, const std::string& what)
{
    std::vector<std::wstring> names;
    std::istringstream lines(read_file(log));
    // The blank belongs to the prefix, so a longer word with the same beginning does not match.
    // The rest of the line is the name, blanks included.
    const std::string prefix = what + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            names.push_back(wide(line.substr(prefix.size())));
    return names;
}

std::vector<std::wstring> running_scanner::changed() const
{
    return logged(log, "changed");
}

std::vector<std::wstring> running_scanner::held() const
{
    return logged(log, "held");
}
