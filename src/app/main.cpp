// Entry point: start the installed game, or report why not.
#include "app/fs.h"
#include "app/paths.h"
#include "app/state.h"
#include "install/extract_payload.h"
#include "install/spill_payload.h"
#include "launch/launch_game.h"
#include "ui/loading_window.h"

#include <windows.h>

#include <exception>
#include <fstream>

static void install_game()
{
    create_loading_window(launcher_instance, "", "Loading...");
    set_progress("Loading...", 0);
    // Holds at most one file at a time; a file still open when a failure
    // leaves is closed with it.
    std::ofstream install_stream;
    spill_payload(install_stream);
    extract_payload(install_stream);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    launcher_instance = instance;
    try {
        if (!fs::exists(fs::to_path(exe_path)))
            install_game();
        launch_game();
    } catch (const std::exception& failure) {
        if (loading_window)
            DestroyWindow(loading_window);
        MessageBoxA(nullptr, failure.what(), "app throw", MB_ICONERROR);
    }
    return 0;
}
