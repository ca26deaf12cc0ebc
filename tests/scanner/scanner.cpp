// scanner.exe: what a virus scanner or an indexer does to a folder the
// launcher installs into. Every file below FOLDER that is new or changed
// (its size or last-write time) is opened for reading, sharing reading and
// writing but not deletion, as such programs open what they scan, and held
// until a while has passed since the last change it saw: so the file can
// be neither renamed nor deleted, and nothing can be renamed over it.
//
//   scanner.exe FOLDER QUICK_MS SLOW_MS READY_EVENT LOG_FILE [LEAVE...]
//
// SLOW_MS is the hold of programs (*.exe, *.exe.partial) and of the
// launcher's temporary archive (~QMSH_temp), which scanners take longest
// over; QUICK_MS that of every other file. The event named READY_EVENT
// (made if it is not there) is set, and LOG_FILE gets the line "watching",
// once the folder is watched. LOG_FILE gets a line for every change it
// saw ("changed <name>", a file gone too) and every file it held ("held
// <name>"), names relative to FOLDER. The files named LEAVE (relative to
// FOLDER) are never opened: the tests' own.
//
// The changes come from ReadDirectoryChangesW on the whole tree, which
// Wine serves from inotify soon enough to catch a file between its last
// write and its rename: of files renamed 1 ms after they were closed it
// held 97 in 100 (all of them at 2 ms), where walking the tree back to back
// held 22 (47 at 2 ms).

#include <windows.h>
#include <shellapi.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct seen_file {
    ULONGLONG size = 0;
    FILETIME written{};
    ULONGLONG changed_at = 0;  // GetTickCount64() when the last change was seen
    HANDLE held = INVALID_HANDLE_VALUE;
};

std::wstring folder;
DWORD quick_ms = 0, slow_ms = 0;
std::vector<std::wstring> left_alone;
std::map<std::wstring, seen_file> files;
HANDLE log_file = INVALID_HANDLE_VALUE;

void note(const char* what, const std::wstring& name)
{
    int count = WideCharToMultiByte(CP_UTF8, 0, name.data(), (int)name.size(), nullptr, 0, nullptr, nullptr);
    std::string line(what);
    line += ' ';
    size_t at = line.size();
    line.resize(at + count);
    WideCharToMultiByte(CP_UTF8, 0, name.data(), (int)name.size(), &line[at], count, nullptr, nullptr);
    line += '\n';
    DWORD written;
    WriteFile(log_file, line.data(), (DWORD)line.size(), &written, nullptr);
}

bool ends_with(const std::wstring& name, const wchar_t* end)
{
    size_t length = wcslen(end);
    return name.size() >= length && lstrcmpiW(name.c_str() + name.size() - length, end) == 0;
}

DWORD hold_of(const std::wstring& name)
{
    std::wstring base = name.substr(name.find_last_of(L'\\') + 1);
    bool slow = ends_with(base, L".exe") || ends_with(base, L".exe.partial") || lstrcmpiW(base.c_str(), L"~QMSH_temp") == 0;
    return slow ? slow_ms : quick_ms;
}

bool is_left_alone(const std::wstring& name)
{
    for (const std::wstring& leave : left_alone)
        if (lstrcmpiW(leave.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// Opens a changed file; one that a writer keeps from readers is tried
// again on the next pass, for as long as its hold would last.
void try_to_hold(const std::wstring& name, seen_file& file)
{
    if (file.held != INVALID_HANDLE_VALUE)
        return;
    file.held = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.held != INVALID_HANDLE_VALUE)
        note("held", name);
}

// Looks at `name` after the system reported a change there. With
// `baseline` only notes what is there: files that were there before the
// watch began are not the scanner's business.
void look(const std::wstring& name, bool baseline)
{
    if (is_left_alone(name))
        return;
    WIN32_FILE_ATTRIBUTE_DATA data;
    auto known = files.find(name);
    if (!GetFileAttributesExW((folder + L"\\" + name).c_str(), GetFileExInfoStandard, &data)) {
        if (!baseline)
            note("changed", name);
        if (known != files.end() && known->second.held == INVALID_HANDLE_VALUE)
            files.erase(known);
        return;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return;
    ULONGLONG size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (known != files.end() && known->second.size == size
        && CompareFileTime(&known->second.written, &data.ftLastWriteTime) == 0)
        return;
    seen_file& file = files[name];
    file.size = size;
    file.written = data.ftLastWriteTime;
    if (baseline)
        return;
    file.changed_at = GetTickCount64();
    note("changed", name);
    try_to_hold(name, file);
}

void walk(const std::wstring& relative, bool baseline)
{
    WIN32_FIND_DATAW found;
    std::wstring prefix = relative.empty() ? L"" : relative + L"\\";
    HANDLE search = FindFirstFileW((folder + L"\\" + prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::wstring> folders;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            folders.push_back(prefix + name);
        else
            look(prefix + name, baseline);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const std::wstring& inner : folders)
        walk(inner, baseline);
}

// Lets go of the files whose hold is over and tries again those it could
// not open yet; returns how long until the next of these is due.
DWORD pass()
{
    ULONGLONG now = GetTickCount64();
    ULONGLONG next = INFINITE;
    for (auto at = files.begin(); at != files.end(); ++at) {
        seen_file& file = at->second;
        ULONGLONG until = file.changed_at + hold_of(at->first);
        if (file.changed_at == 0 || now >= until) {
            if (file.held != INVALID_HANDLE_VALUE) {
                CloseHandle(file.held);
                file.held = INVALID_HANDLE_VALUE;
                note("let go", at->first);
            }
            file.changed_at = 0;
            continue;
        }
        if (file.held == INVALID_HANDLE_VALUE) {
            try_to_hold(at->first, file);
            if (file.held == INVALID_HANDLE_VALUE)
                until = now + 2;
        }
        next = until - now < next ? until - now : next;
    }
    return (DWORD)next;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 6)
        return 2;
    folder = argv[1];
    quick_ms = wcstoul(argv[2], nullptr, 10);
    slow_ms = wcstoul(argv[3], nullptr, 10);
    // Made when there is none, for a program that cannot wait on an event
    // (a benchmark on the Linux side reads the log's first line instead).
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, argv[4]);
    log_file = CreateFileW(argv[5], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    left_alone.assign(argv + 6, argv + argc);
    HANDLE tree = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (!ready || log_file == INVALID_HANDLE_VALUE || tree == INVALID_HANDLE_VALUE)
        return 1;

    const DWORD changes = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE
                        | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    static DWORD buffer[16384];
    OVERLAPPED reported{};
    reported.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto watch = [&] {
        ResetEvent(reported.hEvent);
        return ReadDirectoryChangesW(tree, buffer, sizeof buffer, TRUE, changes, nullptr, &reported, nullptr);
    };
    // Watched before the first look, so that nothing made meanwhile is missed.
    if (!watch())
        return 1;
    walk(L"", true);
    note("watching", L"");
    SetEvent(ready);

    for (;;) {
        DWORD due = pass();
        if (WaitForSingleObject(reported.hEvent, due) != WAIT_OBJECT_0)
            continue;
        DWORD bytes = 0;
        if (!GetOverlappedResult(tree, &reported, &bytes, FALSE))
            return 1;
        // More changes than the buffer holds: the system reports none of them.
        if (bytes == 0)
            walk(L"", false);
        std::vector<std::wstring> names;
        for (auto* at = reinterpret_cast<BYTE*>(buffer); bytes != 0;) {
            auto* change = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(at);
            names.emplace_back(change->FileName, change->FileNameLength / sizeof(wchar_t));
            if (change->NextEntryOffset == 0)
                break;
            at += change->NextEntryOffset;
        }
        if (!watch())
            return 1;
        for (const std::wstring& name : names)
            look(name, false);
    }
}
