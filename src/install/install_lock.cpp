#include "install/install_lock.h"

#include "app/fs.h"
#include "app/paths.h"

#include <cstdint>
#include <string>

namespace {

// The session's namespace, so that launchers of one player meet, named
// after the absolute install directory as Windows compares paths (without
// regard to case), hashed: a path can be longer than a mutex name.
std::wstring lock_name()
{
    std::wstring folded = fs::folded(fs::absolute(fs::to_path(data_dir)).native());
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (wchar_t c : folded) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    // By hand: the C library's formatted output weighs some 10 KB of
    // every player's download.
    std::wstring hex(16, L'0');
    for (int i = 15; i >= 0; --i, hash >>= 4)
        hex[i] = L"0123456789abcdef"[hash & 15];
    return L"Local\\" + fs::to_path(tag).native() + L"-install-" + hex;
}

}  // namespace

install_lock::install_lock()
{
    std::wstring name = lock_name();
    mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex)
        throw fs::error("lock", fs::to_path(data_dir), GetLastError());
    // WAIT_ABANDONED: its holder was killed mid-install, and the lock is
    // ours; the installation starts from scratch as after any interruption.
    if (WaitForSingleObject(mutex, INFINITE) == WAIT_FAILED) {
        DWORD code = GetLastError();
        CloseHandle(mutex);
        throw fs::error("lock", fs::to_path(data_dir), code);
    }
}

install_lock::~install_lock()
{
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}
