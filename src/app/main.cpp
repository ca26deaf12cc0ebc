// Entry point: start the installed game, or report why not.
#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/state.h"
#include "install/spill_payload.h"
#include "launch/launch_game.h"

#include <windows.h>

#include <exception>
#include <fstream>

static void install_game()
{
    std::ofstream install_stream;
    spill_payload(install_stream);
    throw exce("The game archive is in " + temp_path + ", but this launcher cannot unpack it yet.");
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
