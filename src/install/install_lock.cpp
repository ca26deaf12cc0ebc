#include "install/install_lock.h"

#include "app/fs.h"
#include "app/paths.h"

#include <cstdint>
#include <string>

namespace {

// A launcher whose lock of this name another user's process made (or one
// of ours from before the lock had a descriptor of its own) waits this
// long for it to go, as for a held lock.
constexpr DWORD FOREIGN_WAIT_MS = 120000;
constexpr DWORD FOREIGN_RETRY_MS = 250;

template <class Number>
std::wstring hex(Number number)
{
    std::wstring digits(2 * sizeof number, L'0');
    for (size_t i = digits.size(); i-- > 0; number >>= 4)
        digits[i] = L"0123456789abcdef"[number & 15];
    return digits;
}

// The session's namespace, so that launchers of one player meet, named
// after the working folder as the file system knows it (its volume and
// file id): the same folder reached by another drive letter, through a
// link or by its short name is one lock.
std::wstring lock_name()
{
    fs::handle folder{CreateFileW(start_dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    BY_HANDLE_FILE_INFORMATION info;
    if (folder.value == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folder.value, &info))
        throw fs::error(message::lock, fs::to_path(data_dir), GetLastError());
    std::uint64_t id = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return L"Local\\" + fs::to_path(tag).native() + L"-install-" + hex(info.dwVolumeSerialNumber) + L"-" + hex(id);
}

// Access for the player's own account alone, whatever the token that made
// the lock: a launcher started as administrator would otherwise make it
// with a default descriptor that the player's next, normal start may not
// open.
struct owner_only {
    // A SID is at most 68 bytes.
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + 68];
    alignas(8) unsigned char list[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + 68];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

    bool make()
    {
        HANDLE token_handle = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle))
            return false;
        fs::handle token{token_handle};
        DWORD size = sizeof user;
        if (!GetTokenInformation(token.value, TokenUser, user, size, &size))
            return false;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
        PACL acl = reinterpret_cast<PACL>(list);
        return InitializeAcl(acl, sizeof list, ACL_REVISION)
            && AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, sid)
            && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
            && SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    }
};

HANDLE open_lock(const std::wstring& name)
{
    owner_only security;
    // Without a token to read, the default descriptor is the best there is.
    SECURITY_ATTRIBUTES* attributes = security.make() ? &security.attributes : nullptr;
    for (DWORD waited = 0;; waited += FOREIGN_RETRY_MS) {
        HANDLE mutex = CreateMutexW(attributes, FALSE, name.c_str());
        if (mutex || GetLastError() != ERROR_ACCESS_DENIED || waited >= FOREIGN_WAIT_MS)
            return mutex;
        Sleep(FOREIGN_RETRY_MS);
    }
}

}  // namespace

install_lock::install_lock()
{
    mutex = open_lock(lock_name());
    if (!mutex)
        throw fs::error(message::lock, fs::to_path(data_dir), GetLastError());
    // WAIT_ABANDONED: its holder was killed mid-install, and the lock is
    // ours; the installation goes on from what it left.
    if (WaitForSingleObject(mutex, INFINITE) == WAIT_FAILED) {
        DWORD code = GetLastError();
        CloseHandle(mutex);
        throw fs::error(message::lock, fs::to_path(data_dir), code);
    }
}

install_lock::~install_lock()
{
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}
