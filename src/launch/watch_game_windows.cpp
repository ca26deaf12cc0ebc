#include "launch/watch_game_windows.h"

#include "app/state.h"
#include "app/steady_clock.h"

std::int64_t watch_start;
std::int32_t icon_stamps;

static const std::int32_t STAMP_LIMIT = 20;
static const std::int64_t TIME_LIMIT_NS = 8001000000;
// A game window whose thread has stopped answering must not hold the
// launcher past its time limit; a busy one gets this long per message.
static const UINT SEND_BOUND_MS = 1000;
// Between passes. A pass costs the system as much as the launcher, and on a
// machine of two cores a watch that never rests takes one from the game
// that is starting; a window that appears meanwhile is met a few
// milliseconds later. Under Wine a pass asks the server about every
// top-level window: 4 ms between passes still cost a quarter of a second
// of the launcher's time over a game that takes 4 s to show its window.
// Windows rounds the wait up to its timer tick, 15.6 ms unless a program
// asked for finer.
static const DWORD PASS_PAUSE_MS = 8;

static bool is_game_window(HWND window, LPARAM parameter)
{
    DWORD owner = 0;
    // A window destroyed meanwhile has no owner: thread id 0.
    if (GetWindowThreadProcessId(window, &owner) == 0)
        return false;
    return owner == static_cast<DWORD>(parameter);
}

static void set_icon(HWND window, WPARAM kind, HICON icon)
{
    DWORD_PTR ignored;
    SendMessageTimeoutA(window, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon), SMTO_ABORTIFHUNG,
                        SEND_BOUND_MS, &ignored);
}

bool within_time_limit(std::int64_t now)
{
    return now - watch_start < TIME_LIMIT_NS;
}

BOOL CALLBACK stamp_icon_proc(HWND window, LPARAM parameter)
{
    if (is_game_window(window, parameter)) {
        HICON icon = LoadIconA(launcher_instance, MAKEINTRESOURCEA(1));
        set_icon(window, ICON_SMALL, icon);
        set_icon(window, ICON_BIG, icon);
        if (++icon_stamps >= STAMP_LIMIT) {
            Sleep(250);
            return FALSE;
        }
    }
    return within_time_limit(steady_ns());
}

static bool has_ended(HANDLE process)
{
    return process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// Waits out the pause between passes; false when the game ended meanwhile.
static bool rested_while_running(HANDLE process)
{
    DWORD waited = process ? WaitForSingleObject(process, PASS_PAUSE_MS) : WAIT_FAILED;
    if (waited == WAIT_FAILED)
        Sleep(PASS_PAUSE_MS);
    return waited != WAIT_OBJECT_0;
}

void watch_game_windows(DWORD process_id, HANDLE process)
{
    watch_start = steady_ns();
    // A game that has ended has no window left, and whoever waits for the
    // launcher (a store, a script) should not wait for the time limit.
    if (has_ended(process))
        return;
    while (EnumWindows(stamp_icon_proc, static_cast<LPARAM>(process_id)) && rested_while_running(process)) {
    }
}
