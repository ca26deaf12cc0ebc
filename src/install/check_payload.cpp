#include "install/check_payload.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "install/entry_name.h"
#include "install/payload.h"
#include "install/progress.h"

#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct central_entry {
    std::string name;
    std::uint16_t flags;
    std::uint64_t size;
};

// The little-endian number of `bytes` bytes at `at`; 0 where it would reach
// past the archive's end, which fails any signature.
std::uint64_t number_at(archive_bytes archive, std::uint64_t at, unsigned bytes)
{
    if (at > archive.size || archive.size - at < bytes)
        return 0;
    std::uint64_t value = 0;
    for (unsigned i = bytes; i-- > 0;)
        value = value << 8 | archive.data[at + i];
    return value;
}

// Where the central directory lies, and how many records it holds.
struct directory {
    std::uint64_t count;
    std::uint64_t start;
    std::uint64_t end;
};

// From the end record, which the archive ends with (the build writes no
// comment), or from the ZIP64 end record that a locator right before the
// end record points at (APPNOTE 4.3.14, 4.3.15): it holds the figures
// whole, where the end record may hold all ones. All ones without a
// locator are the true figures: 65535 entries are plain ZIP still.
directory central_directory(archive_bytes archive)
{
    constexpr std::uint64_t END_SIZE = 22, LOCATOR_SIZE = 20;
    if (archive.size < END_SIZE || number_at(archive, archive.size - END_SIZE, 4) != 0x06054b50)
        return {0, 0, 0};
    const std::uint64_t end = archive.size - END_SIZE;
    std::uint64_t count = number_at(archive, end + 10, 2), size = number_at(archive, end + 12, 4),
                  start = number_at(archive, end + 16, 4);
    std::uint64_t zip64_end = archive.size;  // none
    if (end >= LOCATOR_SIZE && number_at(archive, end - LOCATOR_SIZE, 4) == 0x07064b50)
        zip64_end = number_at(archive, end - LOCATOR_SIZE + 8, 8);
    if (number_at(archive, zip64_end, 4) == 0x06064b50) {
        count = number_at(archive, zip64_end + 32, 8);
        size = number_at(archive, zip64_end + 40, 8);
        start = number_at(archive, zip64_end + 48, 8);
    }
    start = start < archive.size ? start : archive.size;
    return {count, start, size < archive.size - start ? start + size : archive.size};
}

// The uncompressed size of the central record at `record`, whose extra
// field lies from `extra` to `extra_end`. A size that outgrows 32 bits
// leaves 0xFFFFFFFF in the record and goes first in the ZIP64 extra field
// (tag 1, APPNOTE 4.5.3).
std::uint64_t entry_size(archive_bytes archive, std::uint64_t record, std::uint64_t extra, std::uint64_t extra_end)
{
    std::uint64_t size = number_at(archive, record + 24, 4);
    if (size != 0xFFFFFFFF)
        return size;
    for (std::uint64_t at = extra; at + 4 <= extra_end; at += 4 + number_at(archive, at + 2, 2)) {
        if (number_at(archive, at, 2) == 1 && number_at(archive, at + 2, 2) >= 8 && at + 12 <= extra_end)
            return number_at(archive, at + 4, 8);
    }
    return size;
}

// The entries as the central directory lists them, read in place. The
// build checked the archive; one it did not check (damaged on purpose for
// the tests) gives what can be read, and the extraction says the rest.
std::vector<central_entry> central_entries(archive_bytes archive)
{
    std::vector<central_entry> entries;
    constexpr std::uint64_t RECORD_SIZE = 46;
    const directory dir = central_directory(archive);
    std::uint64_t at = dir.start;
    for (std::uint64_t i = 0; i < dir.count && dir.end - at >= RECORD_SIZE; ++i) {
        if (number_at(archive, at, 4) != 0x02014b50)
            break;
        std::uint64_t name_size = number_at(archive, at + 28, 2);
        std::uint64_t extra = at + RECORD_SIZE + name_size;
        std::uint64_t extra_end = extra + number_at(archive, at + 30, 2);
        std::uint64_t next = extra_end + number_at(archive, at + 32, 2);
        if (next > dir.end)
            break;
        const char* name = reinterpret_cast<const char*>(archive.data + at + RECORD_SIZE);
        entries.push_back({std::string(name, name_size), static_cast<std::uint16_t>(number_at(archive, at + 8, 2)),
                           entry_size(archive, at, extra, extra_end)});
        at = next;
    }
    return entries;
}

// The entry's name below the install directory, '/'-separated, without a
// folder's trailing '/', as the extraction reads it; empty for a name it
// refuses anyway.
fs::path relative_name(const central_entry& entry)
{
    std::wstring name =
        entry_path(entry.name.c_str(), static_cast<unsigned long>(entry.name.size()), entry.flags).native();
    if (!name.empty() && name.back() == L'/')
        name.pop_back();
    return fs::path(std::move(name));
}

std::uint64_t on_disk_size(const fs::path& file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(fs::long_form(file).c_str(), GetFileExInfoStandard, &data)
        || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return UINT64_MAX;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// What a file takes on a disk of 4 KB clusters.
std::uint64_t allocated(std::uint64_t size)
{
    return (size + 4095) / 4096 * 4096;
}

std::string megabytes(std::uint64_t bytes)
{
    return std::to_string((bytes + 999999) / 1000000);
}

}  // namespace

// Windows' file systems refuse to open a file that a running program has
// mapped as its image for writing, whatever the sharing asked: a sharing
// violation, and Wine's says the same. An open for deleting they refuse
// only when it is to delete on closing (Wine not at all), so it tells
// nothing. Opened to write and closed, the file stays as it was.
void check_game_closed()
{
    fs::handle game{CreateFileW(fs::long_form(fs::to_path(exe_path)).c_str(), FILE_WRITE_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr)};
    if (game.value == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        throw exce(message::game_running);
}

void check_payload(archive_bytes archive, std::uint32_t crc32)
{
    uLong crc = crc32_z(0, nullptr, 0);
    for (std::size_t at = 0; at < archive.size; at += PAYLOAD_PIECE) {
        crc = crc32_z(crc, archive.data + at, piece_at(archive.size, at));
        progress.moved_on();
    }
    if (crc != crc32)
        throw exce(message::damaged_archive);
}

void check_entry_names(archive_bytes archive)
{
    // The names the launcher writes for itself: its record and the files it
    // writes beside their place, the game's among them.
    const std::wstring own = fs::folded(fs::to_path(own_prefix).native());
    const std::wstring game_partial = fs::folded(
        fs::to_path(game_partial_path.substr(data_dir.size())).lexically_normal().generic_wstring());
    std::set<std::wstring> files, folders;
    for (const central_entry& entry : central_entries(archive)) {
        std::wstring name = fs::folded(relative_name(entry).native());
        if (name.empty())
            continue;
        bool folder = entry.name.back() == '/';
        bool clash = name == game_partial || files.count(name) || (!folder && folders.count(name));
        // Each element: none the launcher's own, none on the way a file.
        for (std::size_t start = 0; !clash; start = name.find(L'/', start) + 1) {
            clash = name.compare(start, own.size(), own) == 0;
            if (start > 0) {
                clash = clash || files.count(name.substr(0, start - 1));
                folders.insert(name.substr(0, start - 1));
            }
            if (name.find(L'/', start) == std::wstring::npos)
                break;
        }
        if (clash)
            throw exce(message::invalid_entry_name, fs::to_narrow_lossy(relative_name(entry)));
        (folder ? folders : files).insert(name);
    }
}

void check_room(archive_bytes archive, folder_listings& on_disk)
{
    std::uint64_t need = allocated(archive.size);
    std::uint64_t temp = on_disk_size(fs::to_path(temp_path));
    if (temp != UINT64_MAX)
        need -= allocated(temp) < need ? allocated(temp) : need;
    for (const central_entry& entry : central_entries(archive)) {
        fs::path relative = relative_name(entry);
        if (relative.empty() || entry.name.back() == '/')
            continue;
        // A file already at its size is taken to be the entry's: the rare
        // one that differs needs room for a moment only.
        const file_figures* found = listed(relative, on_disk);
        if (!found || found->size != entry.size)
            need += allocated(entry.size);
        progress.moved_on();
    }
    ULARGE_INTEGER free;
    if (!GetDiskFreeSpaceExW(start_dir.c_str(), &free, nullptr, nullptr) || free.QuadPart >= need)
        return;
    // A folder that takes nothing at all (a disc, a read-only folder) has no
    // room to make: the installation's first write says what to do there.
    HANDLE probe = CreateFileW(fs::long_form(fs::to_path(temp_path)).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe != INVALID_HANDLE_VALUE)
        CloseHandle(probe);
    else if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT)
        return;
    // The folder, not its drive: under a folder of one drive may lie another.
    throw exce(message::not_enough_space, fs::to_narrow_lossy(start_dir), "", megabytes(need - free.QuadPart));
}
