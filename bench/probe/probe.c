// Starts a launcher and asks its loading window, every 100 ms while it is
// up, whether it answers: a WM_NULL sent with a 200 ms bound, and whether
// the system counts the window as hung. What a player's system sees of a
// window that pumps its messages, or does not.
//
//   probe.exe RESULT_FILE LAUNCHER.EXE [SECONDS]
//
// The launcher runs in the probe's own working directory and environment;
// SECONDS (default 300) bounds its whole run. The result file gets one
// "name value" line per figure, then one "poll" line per poll. Exit codes:
// 0 the window was seen and the launcher ended, 1 it ended without a
// window, 2 it did not end in time (it is then ended), 3 it did not start.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#define PERIOD_MS 100
#define BOUND_MS 200
#define MAX_POLLS 100000

struct search {
    DWORD process;
    HWND found;
};

struct poll {
    double at_ms, send_ms;
    int answered, hung;
};

static LARGE_INTEGER frequency, spawned;

static double ms_since(LARGE_INTEGER from)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)(now.QuadPart - from.QuadPart) * 1000.0 / (double)frequency.QuadPart;
}

// The loading window: a top-level static control of the launcher's
// process, 420 x 120. The launcher's other top-level windows (Wine's IME
// window, an error box) are of other classes or sizes.
static BOOL CALLBACK find_loading(HWND window, LPARAM parameter)
{
    struct search *s = (struct search *)parameter;
    DWORD owner = 0;
    wchar_t name[32];
    RECT r;
    if (!GetWindowThreadProcessId(window, &owner) || owner != s->process)
        return TRUE;
    if (!GetClassNameW(window, name, 32) || lstrcmpiW(name, L"Static") != 0)
        return TRUE;
    if (!GetWindowRect(window, &r) || r.right - r.left != 420 || r.bottom - r.top != 120)
        return TRUE;
    s->found = window;
    return FALSE;
}

static struct poll polls[MAX_POLLS];

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fwprintf(stderr, L"usage: probe.exe RESULT_FILE LAUNCHER.EXE [SECONDS]\n");
        return 3;
    }
    DWORD limit_ms = (argc > 3 ? (DWORD)_wtoi(argv[3]) : 300) * 1000;
    FILE *out = _wfopen(argv[1], L"w");
    if (!out) {
        fwprintf(stderr, L"probe: cannot write %ls\n", argv[1]);
        return 3;
    }
    QueryPerformanceFrequency(&frequency);

    size_t length = wcslen(argv[2]) + 3;
    wchar_t *line = malloc(length * sizeof *line);
    swprintf(line, length, L"\"%ls\"", argv[2]);
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION launcher;
    QueryPerformanceCounter(&spawned);
    if (!CreateProcessW(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &launcher)) {
        fprintf(out, "error CreateProcessW %lu\n", GetLastError());
        fclose(out);
        return 3;
    }

    // Looked for every millisecond or so: on a small game it is up for
    // well under a second.
    struct search s = {launcher.dwProcessId, NULL};
    int ended = 0;
    while (!s.found && !ended && ms_since(spawned) < limit_ms) {
        EnumWindows(find_loading, (LPARAM)&s);
        if (!s.found)
            ended = WaitForSingleObject(launcher.hProcess, 1) == WAIT_OBJECT_0;
    }
    double found_ms = ms_since(spawned);
    HWND window = s.found;

    int count = 0, answered = 0, hung_polls = 0;
    double last_answer = found_ms, longest = 0, gone_ms = found_ms;
    if (window) {
        double next = found_ms;
        while (IsWindow(window) && count < MAX_POLLS && ms_since(spawned) < limit_ms) {
            double at = ms_since(spawned);
            DWORD_PTR result = 0;
            BOOL ok = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, BOUND_MS, &result) != 0;
            double done = ms_since(spawned);
            BOOL hung = IsHungAppWindow(window);
            // Closed while it was asked: that is the end, not a silence.
            if (!ok && !IsWindow(window))
                break;
            struct poll *p = &polls[count++];
            p->at_ms = at - found_ms;
            p->send_ms = done - at;
            p->answered = ok;
            p->hung = hung != 0;
            hung_polls += p->hung;
            if (ok) {
                ++answered;
                if (done - last_answer > longest)
                    longest = done - last_answer;
                last_answer = done;
            }
            // A fixed beat, not a pause after each poll; one that overran
            // (a send waiting out its bound) is not made up by a burst.
            next += PERIOD_MS;
            double now = ms_since(spawned);
            if (next < now)
                next = now;
            else
                Sleep((DWORD)(next - now));
        }
        gone_ms = ms_since(spawned);
        if (gone_ms - last_answer > longest)
            longest = gone_ms - last_answer;
    }

    DWORD left = limit_ms > ms_since(spawned) ? limit_ms - (DWORD)ms_since(spawned) : 0;
    int code = 0;
    DWORD exit_code = STILL_ACTIVE;
    if (WaitForSingleObject(launcher.hProcess, left) != WAIT_OBJECT_0) {
        // A box the launcher shows would keep it up for ever.
        TerminateProcess(launcher.hProcess, 1);
        WaitForSingleObject(launcher.hProcess, 5000);
        code = 2;
    } else if (!window) {
        code = 1;
    }
    double launcher_ms = ms_since(spawned);
    GetExitCodeProcess(launcher.hProcess, &exit_code);

    fprintf(out, "window %d\n", window != NULL);
    fprintf(out, "found_ms %.1f\n", found_ms);
    fprintf(out, "shown_ms %.1f\n", gone_ms - found_ms);
    fprintf(out, "polls %d\n", count);
    fprintf(out, "answered %d\n", answered);
    fprintf(out, "longest_silence_ms %.1f\n", longest);
    fprintf(out, "hung_polls %d\n", hung_polls);
    fprintf(out, "launcher_ms %.1f\n", launcher_ms);
    fprintf(out, "exit_code %lu\n", exit_code);
    fprintf(out, "ended %d\n", code != 2);
    for (int i = 0; i < count; ++i)
        fprintf(out, "poll %.1f %d %d %.1f\n", polls[i].at_ms, polls[i].answered, polls[i].hung, polls[i].send_ms);
    fclose(out);
    CloseHandle(launcher.hThread);
    CloseHandle(launcher.hProcess);
    return code;
}
