/* A comctl32.dll as someone might leave it beside a downloaded launcher.
 * Loaded into a process, it writes planted.mark beside itself, holding the
 * path of the program that loaded it, so that a test can tell it ran there.
 * It exports what the launcher imports from the real one, so that the
 * launcher, once fooled, goes on as it would. */
#include <windows.h>

static void leave_mark(HINSTANCE self)
{
    wchar_t mark[MAX_PATH];
    DWORD length = GetModuleFileNameW(self, mark, MAX_PATH);
    while (length > 0 && mark[length - 1] != L'\\')
        --length;
    if (length == 0 || length + 12 >= MAX_PATH)
        return;
    lstrcpyW(mark + length, L"planted.mark");

    char program[MAX_PATH];
    DWORD program_length = GetModuleFileNameA(NULL, program, MAX_PATH);
    HANDLE file = CreateFileW(mark, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(file, program, program_length, &written, NULL);
    WriteFile(file, "\r\n", 2, &written, NULL);
    CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        leave_mark(self);
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI InitCommonControlsEx(const void* controls)
{
    (void)controls;
    return TRUE;
}
