// File-system operations over the wide Win32 file functions.
#include "app/fs.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace fs {

static bool not_found(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH
        || code == ERROR_INVALID_NAME;
}

bool exists(const path& p)
{
    if (GetFileAttributesW(long_form(p).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    DWORD code = GetLastError();
    if (not_found(code))
        return false;
    throw error(message::exists, p, code);
}

// Windows neither deletes nor replaces a read-only file (Wine replaces one
// all the same), and a game may have left one in its install directory, or
// a player copied it from a disc. Nothing is said when the attribute stays:
// the removal or the replacement that needs it says why. Takes the long
// form, as delete_one and the walk below do.
static void clear_read_only(const path& p, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(p.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
}

static DWORD delete_one(const path& p, DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(p.c_str()) ? ERROR_SUCCESS : GetLastError();
    clear_read_only(p, attributes);
    return DeleteFileW(p.c_str()) ? ERROR_SUCCESS : GetLastError();
}

// What is there is the launcher's own to delete: another program's
// refusal is waited out, access denied included, within what is left of
// `wait`.
static DWORD delete_patiently(const path& p, DWORD attributes, held_wait& wait)
{
    DWORD code;
    do
        code = delete_one(p, attributes);
    while (wait.again(code));
    return code;
}

// The failure of `operation` on `p`, which other programs may have held
// till the end.
[[noreturn]] static void fail(message operation, const path& p, DWORD code, bool denied_too)
{
    throw error(operation, p, code, is_held(code, denied_too) ? held_advice(p) : "");
}

bool remove(const path& p)
{
    path at = long_form(p);
    DWORD attributes = GetFileAttributesW(at.c_str());
    held_wait wait{p, true};
    DWORD code = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : delete_patiently(at, attributes, wait);
    if (code == ERROR_SUCCESS)
        return true;
    if (not_found(code))
        return false;
    fail(message::remove, p, code, true);
}

bool remove_empty_folder(const path& p)
{
    DWORD code;
    held_wait wait{p, false};
    do
        code = RemoveDirectoryW(long_form(p).c_str()) ? ERROR_SUCCESS : GetLastError();
    while (wait.again(code));
    return code == ERROR_SUCCESS;
}

bool is_link(DWORD attributes, DWORD reparse_tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}

// A search for the thing itself gives its tag, in the field that holds it
// for a reparse point. One that cannot be asked is taken for a link: the
// launcher never goes through one it is not sure of.
bool is_link_at(const path& p, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    WIN32_FIND_DATAW found;
    find_handle search{
        FindFirstFileExW(long_form(p).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0)};
    return search.value == INVALID_HANDLE_VALUE || is_link(found.dwFileAttributes, found.dwReserved0);
}

// One listing of the folder `at` (a long form), asked for in one go: it
// costs a fraction of a look at each thing. An empty drive root has not
// even "." and "..": it is listed, with nothing in it.
static DWORD list_items(const path& at, std::vector<folder_item>& items)
{
    WIN32_FIND_DATAW found;
    find_handle search{FindFirstFileExW((at / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                        FIND_FIRST_EX_LARGE_FETCH)};
    if (search.value == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : GetLastError();
    do {
        std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..")
            items.push_back({found.cFileName, found.dwFileAttributes, found.dwReserved0,
                             (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                             (std::uint64_t(found.ftLastWriteTime.dwHighDateTime) << 32)
                                 | found.ftLastWriteTime.dwLowDateTime});
    } while (FindNextFileW(search.value, &found));
    DWORD code = GetLastError();
    return code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
}

bool list_folder(const path& p, std::vector<folder_item>& items)
{
    DWORD code = list_items(long_form(p), items);
    if (code == ERROR_SUCCESS)
        return true;
    if (not_found(code) || code == ERROR_DIRECTORY)
        return false;
    throw error(message::list_folder, p, code);
}

// Links are removed themselves, never followed. Stops at the first failure
// and leaves its code in *code. The whole tree waits within one bound.
static std::uintmax_t remove_tree(const path& p, DWORD attributes, bool link, held_wait& wait, DWORD* code)
{
    std::uintmax_t count = 0;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
        std::vector<folder_item> children;
        *code = list_items(p, children);
        for (size_t i = 0; i < children.size() && *code == ERROR_SUCCESS; ++i) {
            const folder_item& inside = children[i];
            bool inner_link = is_link(inside.attributes, inside.reparse_tag);
            count += remove_tree(p / inside.name, inside.attributes, inner_link, wait, code);
        }
        if (*code != ERROR_SUCCESS)
            return count;
    }
    *code = delete_patiently(p, attributes, wait);
    return *code == ERROR_SUCCESS ? count + 1 : count;
}

std::uintmax_t remove_all(const path& p)
{
    path at = long_form(p);
    DWORD attributes = GetFileAttributesW(at.c_str());
    DWORD code = ERROR_SUCCESS;
    std::uintmax_t count = 0;
    held_wait wait{p, true};
    if (attributes == INVALID_FILE_ATTRIBUTES)
        code = GetLastError();
    else
        count = remove_tree(at, attributes, is_link_at(at, attributes), wait, &code);
    if (code == ERROR_SUCCESS || (count == 0 && not_found(code)))
        return count;
    fail(message::remove_all, p, code, true);
}

bool create_directory(const path& p)
{
    path at = long_form(p);
    if (CreateDirectoryW(at.c_str(), nullptr))
        return true;
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return false;
    }
    throw error(message::create_directory, p, code, write_advice(code, p));
}

// The C run time keeps the Windows error of a failed open in _doserrno;
// errno says EACCES alike for a folder that refuses files, a file held
// open and a folder in the file's place. _wfopen hands the path to
// CreateFileW as it is, prefix and all.
static DWORD open_once(std::ofstream& stream, const path& p)
{
    path at = long_form(p);
    // Opened to be added to, and truncated only when it holds something:
    // Wine truncates every file it opens to be written anew, even one it
    // has just made, and ext4 writes a file truncated so out to the disk
    // when it is closed. Under Wine that cost every file half a millisecond
    // and held the launcher, its window with it, most of a second on
    // closing a big one.
    _doserrno = 0;
    stream.open(at, std::ios::out | std::ios::binary | std::ios::app);
    if (stream.is_open() && stream.seekp(0, std::ios::end).tellp() != std::streampos(0)) {
        stream.close();
        _doserrno = 0;
        stream.open(at, std::ios::out | std::ios::binary | std::ios::trunc);
    }
    if (stream.is_open())
        return ERROR_SUCCESS;
    stream.clear();
    return _doserrno != 0 ? static_cast<DWORD>(_doserrno) : ERROR_OPEN_FAILED;
}

// Access denied counts as held only where a file stands already: a folder
// that takes no new files denies access too, and so does a folder in the
// file's place, and neither passes.
DWORD open_for_writing(std::ofstream& stream, const path& p)
{
    DWORD code;
    held_wait wait{p, file_stands_at(p)};
    do
        code = open_once(stream, p);
    while (wait.again(code));
    return code;
}

void rename(const path& from, const path& to)
{
    path at = long_form(to);
    DWORD attributes = GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        clear_read_only(at, attributes);
    // The file written is the launcher's own, and so is the one it
    // replaces: a refusal of either, access denied too, is another
    // program's hold.
    path source = long_form(from);
    DWORD code;
    held_wait wait{to, true};
    do
        code = MoveFileExW(source.c_str(), at.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : GetLastError();
    while (wait.again(code));
    if (code != ERROR_SUCCESS)
        fail(message::rename, to, code, true);
}

path absolute(const path& p)
{
    if (p.empty())
        return path();
    DWORD size = MAX_PATH;
    for (;;) {
        std::wstring full(size, L'\0');
        DWORD length = GetFullPathNameW(p.c_str(), size, full.data(), nullptr);
        if (length == 0)
            throw error(message::absolute, p, GetLastError());
        if (length < size) {
            full.resize(length);
            return path(std::move(full));
        }
        size = length;
    }
}

// Windows takes a "\\?\" path as it is: no '/' turned into '\', no "."
// dropped. GetFullPathNameW does that first, as Windows would have done for
// the path without the prefix, so both name the same file.
path long_form(const path& p)
{
    const std::wstring& text = p.native();
    if (text.empty() || text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0)
        return p;
    std::wstring full = fs::absolute(p).native();
    if (full.rfind(L"\\\\", 0) == 0)
        return path(L"\\\\?\\UNC\\" + full.substr(2));
    return path(L"\\\\?\\" + full);
}

}  // namespace fs
