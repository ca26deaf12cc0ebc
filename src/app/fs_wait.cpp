// Waiting for other programs to let go of a file, and naming them.
#include "app/fs.h"

#include <restartmanager.h>

namespace fs {

void (*while_held)(const path& p, DWORD waited_ms);

constexpr DWORD LONGEST_PAUSE_MS = 500;
constexpr DWORD ANSWER_EVERY_MS = 50;

bool is_held(DWORD code, bool denied_too)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_USER_MAPPED_FILE
        || code == ERROR_DELETE_PENDING || (denied_too && code == ERROR_ACCESS_DENIED);
}

bool file_stands_at(const path& p)
{
    DWORD attributes = GetFileAttributesW(long_form(p).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_ACCESS_DENIED;
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool held_wait::again(DWORD code)
{
    if (!is_held(code, denied_too) || waited_ms >= HELD_LIMIT_MS)
        return false;
    DWORD pause = pause_ms < HELD_LIMIT_MS - waited_ms ? pause_ms : HELD_LIMIT_MS - waited_ms;
    for (DWORD slept = 0; slept < pause;) {
        DWORD slice = pause - slept < ANSWER_EVERY_MS ? pause - slept : ANSWER_EVERY_MS;
        Sleep(slice);
        slept += slice;
        if (while_held)
            while_held(p, waited_ms + slept);
    }
    waited_ms += pause;
    pause_ms = pause_ms * 2 < LONGEST_PAUSE_MS ? pause_ms * 2 : LONGEST_PAUSE_MS;
    return true;
}

namespace {

// The Restart Manager's calls, found when a file stayed held: the launcher
// does not load its DLL on any other path.
struct restart_manager {
    decltype(&RmStartSession) start;
    decltype(&RmRegisterResources) add;
    decltype(&RmGetList) list;
    decltype(&RmEndSession) end;

    explicit restart_manager(HMODULE dll)
        : start(found<decltype(start)>(dll, "RmStartSession")),
          add(found<decltype(add)>(dll, "RmRegisterResources")), list(found<decltype(list)>(dll, "RmGetList")),
          end(found<decltype(end)>(dll, "RmEndSession"))
    {
    }
    bool usable() const { return start && add && list && end; }

    template <class Call>
    static Call found(HMODULE dll, const char* name)
    {
        return dll ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
    }
};

// The names of the programs that have `file` open, quoted and joined with
// commas, and how many; none when Windows cannot tell (Wine's Restart
// Manager knows none).
std::string holders_of(const path& file, UINT* count)
{
    *count = 0;
    std::wstring name;
    try {
        name = fs::absolute(file).native();
    } catch (const error&) {
        return "";
    }
    restart_manager rm(LoadLibraryW(L"rstrtmgr.dll"));
    DWORD session;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = L"";
    if (!rm.usable() || rm.start(&session, 0, key) != ERROR_SUCCESS)
        return "";
    LPCWSTR names[] = {name.c_str()};
    RM_PROCESS_INFO found[4];
    UINT needed = 0, listed = 4;
    DWORD reasons = 0;
    std::string holders;
    if (rm.add(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS
        && rm.list(session, &needed, &listed, found, &reasons) == ERROR_SUCCESS) {
        for (*count = 0; *count < listed; ++*count)
            holders += (holders.empty() ? "\"" : ", \"") + to_narrow_lossy(path(found[*count].strAppName)) + "\"";
    }
    rm.end(session);
    return holders;
}

}  // namespace

std::string held_advice(const path& p)
{
    UINT count;
    std::string holders = holders_of(p, &count);
    if (count > 0)
        return message_text(count == 1 ? message::held_by_one : message::held_by_several, holders);
    return message_text(message::held_by_another);
}

}  // namespace fs
