// The least a first start of the launcher must do, as a yardstick for it:
// the same loading window, the same spill of the archive to the temporary
// file, the Win32 calls a first start cannot do without for every entry and
// the same start of the game. The files come unpacked at build time, so
// nothing is read back, inflated or checked; nothing is reported either:
// bench/install checks what it left. The window is kept alive the way the
// launcher keeps it: its messages pumped every 50 ms, its bar moved only
// when what it shows changes, at most 60 times a second.
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>
#include <string.h>

#include "app/tag_names.h"  // the launcher's own, so that the floor writes where it does

// Made by the build: the archive byte for byte, and its entries unpacked
// (make_entries.py says how they are laid out).
__asm__(".section .rdata,\"dr\"\n"
        ".globl floor_archive, floor_archive_end, floor_entries\n"
        ".balign 16\n"
        "floor_archive:\n"
        ".incbin \"" FLOOR_ARCHIVE "\"\n"
        "floor_archive_end:\n"
        ".balign 16\n"
        "floor_entries:\n"
        ".incbin \"" FLOOR_ENTRIES "\"\n"
        ".text\n");
extern const unsigned char floor_archive[], floor_archive_end[], floor_entries[];

enum { FILE_ENTRY, FOLDER_ENTRY, GAME_ENTRY };
struct entry {
    UINT32 kind, name_length, size, unused;
};

// LAUNCHER_TAG comes from the build, the launcher's tag: a literal such as "QMSH".
#define DATA_DIR L"./" TAG_DATA_DIR(LAUNCHER_TAG)
#define TEMP_PATH L"./" TAG_TEMP_FILE(LAUNCHER_TAG)
#define PIECE 8192           // the launcher's inflate buffer: a file is written a piece at a time
#define SPILL_PIECE (4 << 20)  // the spill goes in pieces this big, the window pumped between them
#define PUMP_MS 50
#define BAR_PER_SECOND 60

static HWND progress_bar;
static LONGLONG ticks_per_second, last_pump, last_bar;
static int bar_shown;  // a new bar starts at 0

static LONGLONG now(void)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

static HWND show_window(HINSTANCE instance)
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_BORDER | SS_ICON, CW_USEDEFAULT, CW_USEDEFAULT, 420, 120,
                                  NULL, NULL, instance, NULL);
    progress_bar = CreateWindowExW(0, PROGRESS_CLASSW, NULL, WS_CHILD | WS_VISIBLE, 20, 40, 360, 20, window, NULL,
                                   instance, NULL);
    // The label reads "Loading..." from its creation to the end: no text is
    // ever set again.
    CreateWindowExW(0, L"STATIC", L"Loading...", WS_CHILD | WS_VISIBLE, 20, 20, 260, 20, window, NULL, instance,
                    NULL);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    last_pump = last_bar = now();
    return window;
}

// Whatever the window was sent since the last time, once 50 ms have passed.
static void pump(void)
{
    LONGLONG t = now();
    if ((t - last_pump) * 1000 < PUMP_MS * ticks_per_second)
        return;
    MSG message;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    last_pump = now();
}

static int bar_position(UINT32 index, UINT32 count)
{
    return (int)((float)index / (float)count * 100.0f);  // truncated, as the launcher's
}

static void send_bar(int position)
{
    SendMessageW(progress_bar, PBM_SETPOS, (WPARAM)position, 0);
    bar_shown = position;
    last_bar = now();
}

// The bar after an entry: sent only when it would show something new, and
// not sooner than a 60th of a second after the last time.
static void set_progress(UINT32 index, UINT32 count)
{
    int position = bar_position(index, count);
    if (position != bar_shown && (now() - last_bar) * BAR_PER_SECOND >= ticks_per_second)
        send_bar(position);
}

// The folders this run made or found, by their "/"-ended names: each is
// looked at once at most, and a file whose folders are all known costs no
// look at all.
#define KNOWN_SLOTS 65536
static const wchar_t* known[KNOWN_SLOTS];
static unsigned known_count;

static unsigned slot_of(const wchar_t* name, size_t length)
{
    UINT32 hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ name[i]) * 16777619u;
    unsigned slot = hash & (KNOWN_SLOTS - 1);
    while (known[slot] && (lstrlenW(known[slot]) != (int)length || memcmp(known[slot], name, length * 2) != 0))
        slot = (slot + 1) & (KNOWN_SLOTS - 1);
    return slot;
}

static void remember(const wchar_t* name, size_t length, unsigned slot)
{
    // Half full at most, so that a miss ends soon; a floor that could not
    // remember would make calls the launcher does not.
    if (++known_count > KNOWN_SLOTS / 2)
        ExitProcess(1);
    wchar_t* copy = HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof *copy);
    memcpy(copy, name, length * sizeof *copy);
    copy[length] = 0;
    known[slot] = copy;
}

// Every "/"-ended folder of path below the install directory (made after
// the spill, so never looked at), made unless this run made or found it
// already; one look at each new one.
static void make_parents(wchar_t* path)
{
    for (wchar_t* end = path + lstrlenW(DATA_DIR); *end; ++end) {
        if (*end != L'/')
            continue;
        size_t length = (size_t)(end - path) + 1;
        unsigned slot = slot_of(path, length);
        if (known[slot])
            continue;
        wchar_t after = end[1];
        end[1] = 0;
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(path, NULL);
        end[1] = after;
        remember(path, length, slot);
    }
}

// Opened as the launcher opens a file it makes: to be added to, not
// truncated (a file Wine truncates on opening, ext4 writes out to the disk
// on closing). The working folder is empty, so nothing is there to add to.
static HANDLE create(const wchar_t* path)
{
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

static void write_file(const wchar_t* path, const unsigned char* data, DWORD size)
{
    HANDLE file = create(path);
    for (DWORD at = 0, written; at < size; at += PIECE)
        WriteFile(file, data + at, size - at < PIECE ? size - at : PIECE, &written, NULL);
    CloseHandle(file);
}

// The spill: the whole archive in 4 MiB writes, the window pumped between
// them.
static void spill(void)
{
    HANDLE file = create(TEMP_PATH);
    DWORD size = (DWORD)(floor_archive_end - floor_archive);
    for (DWORD at = 0, written; at < size; at += SPILL_PIECE) {
        if (at)
            pump();
        WriteFile(file, floor_archive + at, size - at < SPILL_PIECE ? size - at : SPILL_PIECE, &written, NULL);
    }
    CloseHandle(file);
}

// Every entry in archive order; the game's executable under another name
// until the last one is in place, as the launcher writes it.
static void unpack(void)
{
    UINT32 count = *(const UINT32*)floor_entries;
    const unsigned char* at = floor_entries + 8;
    wchar_t path[1024], game[1024] = L"", partial[1024];
    for (UINT32 index = 0; index < count; ++index) {
        const struct entry* e = (const struct entry*)at;
        const unsigned char* data = at + sizeof *e + (e->name_length * 2 + 7) / 8 * 8;
        lstrcpyW(path, DATA_DIR);
        lstrcatW(path, (const wchar_t*)(at + sizeof *e));
        // A folder entry ends in "/": it is made as a folder above a file is.
        make_parents(path);
        if (e->kind != FOLDER_ENTRY) {
            lstrcpyW(partial, path);
            if (e->kind == GAME_ENTRY) {
                lstrcpyW(game, path);
                lstrcatW(partial, L".partial");
            }
            write_file(partial, data, e->size);
        }
        set_progress(index, count);
        pump();
        at = data + (e->size + 7) / 8 * 8;
    }
    // The last entry's state is shown before the window goes.
    if (bar_shown != bar_position(count - 1, count))
        send_bar(bar_position(count - 1, count));
    lstrcpyW(partial, game);
    lstrcatW(partial, L".partial");
    MoveFileExW(partial, game, MOVEFILE_REPLACE_EXISTING);
}

// The launcher's command line: its working directory's full name joined
// to the game's relative one, then the map's full name.
static void start_game(void)
{
    wchar_t directory[MAX_PATH], map[MAX_PATH], line[3 * MAX_PATH];
    GetFullPathNameW(L".", MAX_PATH, directory, NULL);
    GetFullPathNameW(L"" TAG_DATA_DIR(LAUNCHER_TAG) "./worlds/Quillmarsh/Quillmarsh.map", MAX_PATH, map, NULL);
    swprintf(line, 3 * MAX_PATH, L"\"%ls\\\\./" TAG_DATA_DIR(LAUNCHER_TAG) "./vant.exe\" \"%ls\"", directory, map);
    STARTUPINFOW startup = {.cb = sizeof startup};
    PROCESS_INFORMATION process;
    if (CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
    (void)previous, (void)command_line, (void)show;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticks_per_second = frequency.QuadPart;
    HWND window = show_window(instance);
    spill();
    CreateDirectoryW(DATA_DIR, NULL);
    unpack();
    DestroyWindow(window);
    DeleteFileW(TEMP_PATH);
    start_game();
    return 0;
}
