// Entry point: start the installed game, or report why not.
#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/state.h"
#include "launch/launch_game.h"

#include <windows.h>

#include <exception>

static void install_game()
{
    throw exce("The game is not installed in " + data_dir + ", and this launcher cannot install it yet.");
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
