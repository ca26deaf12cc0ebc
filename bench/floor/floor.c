// The least a first start of the launcher must do, as a yardstick for it:
// the same loading window, the same spill of the archive to the temporary
// file, the launcher's own Win32 calls for every entry and the same start
// of the game. The files come unpacked at build time, so nothing is read
// back, inflated or checked; nothing is reported either: bench/install
// checks what it left.
#include <windows.h>
#include <commctrl.h>
#include <stdio.h>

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

#define DATA_DIR L"./!QMSH_data/"
#define TEMP_PATH L"./~QMSH_temp"
#define PIECE 8192  // the launcher's inflate buffer: a file is written a piece at a time

static HWND progress_bar, status_label;

static HWND show_window(HINSTANCE instance)
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_BORDER | SS_ICON, CW_USEDEFAULT, CW_USEDEFAULT, 420, 120,
                                  NULL, NULL, instance, NULL);
    progress_bar = CreateWindowExW(0, PROGRESS_CLASSW, NULL, WS_CHILD | WS_VISIBLE, 20, 40, 360, 20, window, NULL,
                                   instance, NULL);
    status_label = CreateWindowExW(0, L"STATIC", L"Loading...", WS_CHILD | WS_VISIBLE, 20, 20, 260, 20, window, NULL,
                                   instance, NULL);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    return window;
}

static void set_progress(UINT32 index, UINT32 count)
{
    SetWindowTextW(status_label, L"Loading...");
    SendMessageW(progress_bar, PBM_SETPOS, (WPARAM)(int)((float)index / (float)count * 100.0f), 0);
}

// As the launcher does it: a path that exists costs one look; a missing one
// a look at every folder above it, each "/"-ended prefix, and a creation for
// each missing one.
static void make_parents(wchar_t* path)
{
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
        return;
    for (wchar_t* end = path; *end; ++end) {
        if (*end != L'/')
            continue;
        wchar_t after = end[1];
        end[1] = 0;
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
            CreateDirectoryW(path, NULL);
        end[1] = after;
    }
}

static void write_file(const wchar_t* path, const unsigned char* data, DWORD size, DWORD piece)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    for (DWORD at = 0, written; at < size; at += piece)
        WriteFile(file, data + at, size - at < piece ? size - at : piece, &written, NULL);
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
        if (e->kind == FOLDER_ENTRY) {
            // The launcher's calls one for one: its make_parents has made the
            // folder already, so its own creation fails and looks again.
            if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
                make_parents(path);
                if (!CreateDirectoryW(path, NULL))
                    GetFileAttributesW(path);
            }
        } else {
            make_parents(path);
            lstrcpyW(partial, path);
            if (e->kind == GAME_ENTRY) {
                lstrcpyW(game, path);
                lstrcatW(partial, L".partial");
            }
            write_file(partial, data, e->size, PIECE);
        }
        set_progress(index, count);
        at = data + (e->size + 7) / 8 * 8;
    }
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
    GetFullPathNameW(L"!QMSH_data/./worlds/Quillmarsh/Quillmarsh.map", MAX_PATH, map, NULL);
    swprintf(line, 3 * MAX_PATH, L"\"%ls\\\\./!QMSH_data/./vant.exe\" \"%ls\"", directory, map);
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
    HWND window = show_window(instance);
    set_progress(0, 1);
    // The spill: the whole archive in one write.
    DWORD size = (DWORD)(floor_archive_end - floor_archive);
    write_file(TEMP_PATH, floor_archive, size, size);
    CreateDirectoryW(DATA_DIR, NULL);
    unpack();
    DestroyWindow(window);
    DeleteFileW(TEMP_PATH);
    start_game();
    return 0;
}
