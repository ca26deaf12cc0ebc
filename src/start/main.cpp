// Entry point: start the installed game, or report why not.
#include "app/fs.h"
#include "app/messages.h"
#include "app/paths.h"
#include "app/state.h"
#include "start/install_game.h"
#include "install/install_lock.h"
#include "install/install_record.h"
#include "launch/launch_game.h"

#include <windows.h>

#include <exception>

// DLLs load from the system folder only, never from the launcher's own
// folder (a Downloads folder, where anyone may have put a comctl32.dll).
// Found at run time: Windows 7 has the call only with its update KB2533623.
static void load_system_dlls_only()
{
    using set_directories = BOOL(WINAPI*)(DWORD);
    auto set = reinterpret_cast<set_directories>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (set)
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The game executable alone decides, unless the launcher updates in place:
// then the record must name the archive it carries too.
static bool installed()
{
    return fs::exists(fs::to_path(exe_path)) && (!update_in_place || record_names_payload());
}

// Another launcher may be installing here already (a double click): wait
// without a window, then install only if it did not finish; a repair of
// what is there reads every file all the same.
static void install_once(bool read_every_file)
{
    install_lock lock;
    if (read_every_file || !installed())
        install_game(read_every_file);
}

// An executable that Windows takes for no program (zeroed by a crash, cut
// short) stood at the size and time the last installation left, so only a
// look at every file mends it: the game is installed again over what is
// there, then started once more. A second refusal is shown.
static void start_game()
{
    try {
        launch_game();
    } catch (const damaged_game&) {
        install_once(true);
        launch_game();
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    load_system_dlls_only();
    launcher_instance = instance;
    try {
        if (!installed())
            install_once(false);
        else
            remove_left_temporary_archive();
        start_game();
    } catch (const std::exception& failure) {
        MessageBoxA(nullptr, failure.what(), message_text(message::box_caption).c_str(), MB_ICONERROR);
    }
    return 0;
}
