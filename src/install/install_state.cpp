#include "install/install_state.h"

#include "app/exce.h"
#include "app/paths.h"
#include "install/progress.h"

#include <windows.h>
#include <zlib.h>

namespace {

enum class on_disk { unknown, missing, missing_folder, current, other, folder };

enum class kind { none, file, folder, link };

// A link to a file counts as the file: removing or replacing it touches
// the link alone. A folder of a sync folder's placeholders is a folder.
kind kind_at(const fs::path& p)
{
    fs::path at = fs::long_form(p);
    DWORD attributes = GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return kind::none;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return kind::file;
    return fs::is_link_at(at, attributes) ? kind::link : kind::folder;
}

// What stands at `place` against a file of `size` bytes with this CRC-32.
// A file the game holds open is read all the same: any sharing, and
// reading it changes nothing.
on_disk file_state(const fs::path& place, std::uint64_t size, std::uint32_t crc)
{
    fs::handle in{CreateFileW(fs::long_form(place).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (in.value == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return on_disk::missing;
        // Not found on the way: a folder is missing, or a file stands where
        // one must be.
        if (code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME || code == ERROR_DIRECTORY)
            return on_disk::missing_folder;
        return kind_at(place) == kind::folder ? on_disk::folder : on_disk::other;
    }
    LARGE_INTEGER found;
    if (!GetFileSizeEx(in.value, &found) || static_cast<std::uint64_t>(found.QuadPart) != size)
        return on_disk::other;
    unsigned char buffer[1 << 15];
    uLong sum = crc32(0, nullptr, 0);
    std::uint64_t left = size;
    while (left > 0) {
        DWORD count = 0;
        if (!ReadFile(in.value, buffer, sizeof buffer, &count, nullptr) || count == 0)
            return on_disk::other;
        sum = crc32(sum, buffer, count);
        left -= count < left ? count : left;
        progress.moved_on();
    }
    return sum == crc ? on_disk::current : on_disk::other;
}

fs::path in_data(const fs::path& relative)
{
    return fs::to_path(data_dir) += relative.native();
}

std::uint64_t ticks(const FILETIME& time)
{
    return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// One listing of the folder `folder` (relative, '/'-separated), its files
// added to `files` under their relative names folded. Asked for in one go
// and without short names, it costs a fraction of a look at each file.
void list_folder(const fs::path& folder, std::map<std::wstring, file_figures>& files)
{
    std::wstring prefix = folder.empty() ? std::wstring() : folder.native() + L"/";
    WIN32_FIND_DATAW found;
    fs::find_handle search{FindFirstFileExW(fs::long_form(in_data(folder) / L"*").c_str(), FindExInfoBasic, &found,
                                            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)};
    if (search.value == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || fs::is_link(found.dwFileAttributes, found.dwReserved0))
            continue;
        files[fs::folded(prefix + found.cFileName)] = {
            (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow, ticks(found.ftLastWriteTime), 0};
    } while (FindNextFileW(search.value, &found));
}

// What the record and the folder's listing tell of the file `relative`
// without reading it: unknown, unless the listing shows the size and time
// that the record stored when the last installation left the file. That
// file is taken to be the one it wrote, as copying tools take a file of
// the same size and time to be the same, and is the entry's when the
// record's size and CRC-32 are the entry's.
on_disk recorded_state(const fs::path& relative, std::uint64_t size, std::uint32_t crc, const last_install& last)
{
    auto own = last.owned.find(fs::folded(relative.native()));
    if (own == last.owned.end())
        return on_disk::unknown;
    const file_figures& recorded = own->second;
    const file_figures* found = recorded.written ? listed(relative, last.listings) : nullptr;
    if (!found || found->size != recorded.size || found->written != recorded.written)
        return on_disk::unknown;
    return recorded.size == size && recorded.crc == crc ? on_disk::current : on_disk::other;
}

bool holds_nothing(const fs::path& folder)
{
    WIN32_FIND_DATAW found;
    fs::find_handle search{FindFirstFileW(fs::long_form(folder / L"*").c_str(), &found)};
    if (search.value == INVALID_HANDLE_VALUE)
        return false;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            return false;
    } while (FindNextFileW(search.value, &found));
    return true;
}

// The files the launcher writes for a moment beside their place, left
// behind by a start that was cut short.
bool is_temporary(const fs::path& relative)
{
    return fs::same_file_name(relative.filename(), fs::to_path(partial_name))
        || fs::same_file_name(in_data(relative), fs::to_path(game_partial_path));
}

bool is_own(const fs::path& relative, const last_install& last)
{
    return last.owned.count(fs::folded(relative.native())) || is_temporary(relative);
}

// How many files the launcher put below the folder `relative`, or -1 when
// anything else is in there. A link is nobody's to follow.
int own_files_in(const fs::path& relative, const last_install& last)
{
    WIN32_FIND_DATAW found;
    fs::find_handle search{FindFirstFileW(fs::long_form(in_data(relative) / L"*").c_str(), &found)};
    if (search.value == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        fs::path inside = (fs::path(relative) += L"/") += name;
        int own = -1;
        if (fs::is_link(found.dwFileAttributes, found.dwReserved0))
            own = -1;
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            own = own_files_in(inside, last);
        else if (is_own(inside, last))
            own = 1;
        if (own < 0)
            return -1;
        count += own;
    } while (FindNextFileW(search.value, &found));
    return count;
}

// The folders on the way to `relative`, from the top: "a" and "a/b" for
// "a/b/c".
std::vector<fs::path> folders_to(const fs::path& relative)
{
    std::vector<fs::path> folders;
    const std::wstring& name = relative.native();
    for (std::size_t slash = name.find(L'/'); slash != std::wstring::npos; slash = name.find(L'/', slash + 1))
        folders.push_back(name.substr(0, slash));
    return folders;
}

[[noreturn]] void in_the_way(const fs::path& relative)
{
    throw exce("in the way of the game: \"" + fs::to_narrow_lossy(in_data(relative)) + "\": move it out of \""
               + data_dir + "\" and start the game again");
}

// The first link among the folders on the way to `relative`, or an empty
// path. Only folders that exist are looked at.
fs::path link_on_the_way(const fs::path& relative, const last_install& last)
{
    for (const fs::path& folder : folders_to(relative)) {
        std::wstring key = fs::folded(folder.native());
        if (last.plain_folders.count(key))
            continue;
        kind found = kind_at(in_data(folder));
        if (found == kind::link)
            return folder;
        if (found != kind::folder)
            break;
        last.plain_folders.insert(key);
    }
    return fs::path();
}

// Something at `relative` where the archive needs a thing of the other
// kind: it goes when the launcher put it there, else the player is asked.
// A link to a folder is nobody's to follow.
void clear_place(const fs::path& relative, bool folder, const last_install& last)
{
    fs::path place = in_data(relative);
    // An empty folder may be the player's as well as anybody's: it stays.
    if (folder && kind_at(place) == kind::link)
        in_the_way(relative);
    if (folder ? own_files_in(relative, last) <= 0 : !is_own(relative, last))
        in_the_way(relative);
    if (folder)
        fs::remove_all(place);
    else
        fs::remove(place);
}

// A file where a folder on the way to `relative` must be.
void clear_folders_to(const fs::path& relative, const last_install& last)
{
    for (const fs::path& folder : folders_to(relative)) {
        kind found = kind_at(in_data(folder));
        if (found == kind::link)
            in_the_way(folder);
        if (found == kind::file)
            clear_place(folder, false, last);
        if (found != kind::folder)
            return;
    }
}

// The long names of every element of `p`; empty when nothing is there.
std::wstring long_names(const fs::path& p)
{
    DWORD size = GetLongPathNameW(p.c_str(), nullptr, 0);
    std::wstring full(size, L'\0');
    if (size == 0 || GetLongPathNameW(p.c_str(), full.data(), size) + 1 != size)
        return std::wstring();
    full.pop_back();  // the terminator
    return full;
}

// `relative` as the file system resolves it, in the long form, folded;
// empty when nothing is there. Windows resolves no path beyond MAX_PATH
// without the prefix, and Wine none with it (it hands a "\\?\" path back
// as it came, short names and all): the plain absolute path is asked first.
std::wstring resolved(const fs::path& relative)
{
    std::wstring full = long_names(fs::absolute(relative));
    if (full.empty())
        full = long_names(fs::long_form(relative));
    return full.empty() ? full : fs::folded(fs::long_form(full).native());
}

// Whether the recorded `relative` names, on disk, a file of the archive:
// under its short name, say, or with a separator of its own.
bool resolves_to_kept(const fs::path& relative, const std::set<std::wstring>& kept)
{
    std::wstring data = resolved(fs::to_path(data_dir));
    std::wstring found = resolved(in_data(relative));
    if (found.empty())
        return false;
    if (!data.empty() && data.back() != L'\\')
        data += L'\\';
    // Outside the install directory once resolved: not the launcher's.
    if (data.empty() || found.size() <= data.size() || found.compare(0, data.size(), data) != 0)
        return true;
    std::wstring inside = found.substr(data.size());
    for (wchar_t& c : inside)
        if (c == L'\\')
            c = L'/';
    return kept.count(inside) > 0;
}

}  // namespace

const file_figures* listed(const fs::path& relative, folder_listings& listings)
{
    fs::path folder = relative.parent_path();
    if (listings.folders.insert(fs::folded(folder.native())).second)
        list_folder(folder, listings.files);
    auto found = listings.files.find(fs::folded(relative.native()));
    return found == listings.files.end() ? nullptr : &found->second;
}

void read_written_times(std::vector<recorded_file>& files)
{
    folder_listings now;
    for (recorded_file& file : files) {
        if (file.written != 0)
            continue;
        const file_figures* found = listed(file.name, now);
        file.written = found ? found->written : 0;
    }
}

last_install read_last_install(std::vector<recorded_file> recorded, folder_listings seen)
{
    last_install last{{}, {}, recorded.empty() && holds_nothing(fs::to_path(data_dir)), {}, std::move(seen)};
    for (const recorded_file& file : recorded)
        last.owned[fs::folded(file.name.native())] = {file.size, file.written, file.crc};
    last.files = std::move(recorded);
    return last;
}

entry_action decide(const fs::path& place, const fs::path& relative, std::uint64_t size, std::uint32_t crc,
                    bool is_game, bool players, const last_install& last)
{
    entry_action write = is_game ? entry_action::write_beside : entry_action::write_in_place;
    // Nothing to look at on a first start: every place is free.
    if (last.empty)
        return write;
    fs::path link = link_on_the_way(relative, last);
    if (!link.empty())
        in_the_way(link);
    if (players && kind_at(place) == kind::file)
        return entry_action::leave;
    on_disk state = recorded_state(relative, size, crc, last);
    if (state == on_disk::unknown)
        state = file_state(place, size, crc);
    switch (state) {
    case on_disk::current:
        return entry_action::leave;
    case on_disk::other:
        return entry_action::write_beside;
    case on_disk::folder:
        clear_place(relative, true, last);
        break;
    case on_disk::missing_folder:
        clear_folders_to(relative, last);
        break;
    case on_disk::missing:
    case on_disk::unknown:
        break;
    }
    return write;
}

bool folder_in_place(const fs::path& place, const fs::path& relative, const last_install& last)
{
    fs::path folder = place.parent_path();  // without the trailing '/'
    if (last.empty)
        return false;
    fs::path link = link_on_the_way(relative.parent_path(), last);
    if (!link.empty())
        in_the_way(link);
    switch (kind_at(folder)) {
    case kind::folder:
        return true;
    case kind::link:
        in_the_way(relative.parent_path());
    case kind::file:
        clear_place(relative.parent_path(), false, last);
        break;
    case kind::none:
        clear_folders_to(relative.parent_path(), last);
        break;
    }
    return false;
}

void remove_left_over(const last_install& last, const std::set<std::wstring>& kept)
{
    for (const recorded_file& file : last.files) {
        const fs::path& relative = file.name;
        // A folder where the record had a file is not the file it listed.
        if (kept.count(fs::folded(relative.native())) || kind_at(in_data(relative)) != kind::file
            || !link_on_the_way(relative, last).empty() || resolves_to_kept(relative, kept))
            continue;
        fs::remove(in_data(relative));
        progress.moved_on();
        // A folder that still holds something, the player's files say, stays.
        for (fs::path up = relative.parent_path(); !up.empty() && !kept.count(fs::folded(up.native()));
             up = up.parent_path())
            if (kind_at(in_data(up)) != kind::folder || !fs::remove_empty_folder(in_data(up)))
                break;
    }
}
