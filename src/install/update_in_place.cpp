/*
 * Tells whether a file on disk already matches an expected size and CRC-32, and deletes files of
 * an earlier installation that are no longer kept. The comparison runs from cheap to costly: open,
 * size, then content, so a wrong size costs no reading. The removal looks names up in folded form,
 * then climbs from each deleted file through its parent folders.
 */
#include "install/update_in_place.h"

#include "app/paths.h"

#include <windows.h>
#include <zlib.h>

namespace {

struct file_handle {
    HANDLE handle;
    ~file_handle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

}  // namespace

on_disk file_state(const fs::path& file, std::uint64_t size, std::uint32_t crc)
{
    // Any sharing: the game may have the file open, and reading it changes
    // nothing.
    file_handle in{CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (in.handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? on_disk::missing
                                                                                                : on_disk::other;
    LARGE_INTEGER found;
    if (!GetFileSizeEx(in.handle, &found) || static_cast<std::uint64_t>(found.QuadPart) != size)
        return on_disk::other;
    unsigned char buffer[1 << 15];
    uLong sum = crc32(0, nullptr, 0);
    std::uint64_t left = size;
    while (left > 0) {
        DWORD count = 0;
        // Zero bytes with some still left means the file shrank after the size check; without this
        // the loop would never end.
        if (!ReadFile(in.handle, buffer, sizeof buffer, &count, nullptr) || count == 0)
            return on_disk::other;
        sum = crc32(sum, buffer, count);
        // A file that grew meanwhile can return more than is left; the clamp keeps the unsigned
        // count from wrapping.
        left -= count < left ? count : left;
    }
    return sum == crc ? on_disk::current : on_disk::other;
}

void remove_left_over(const std::vector<fs::path>& last_files, const std::set<std::wstring>& kept)
{
    const fs::path data = fs::to_path(data_dir);
    for (const fs::path& relative : last_files) {
        if (kept.count(fs::folded(relative.native())))
            continue;
        // += adds no separator, so data_dir must end in one.
        fs::remove(fs::path(data) += relative.native());
        // A folder that still holds something, the player's files say, stays.
        for (fs::path up = relative.parent_path(); !up.empty() && !kept.count(fs::folded(up.native())); up = up.parent_path())
            if (!RemoveDirectoryW((fs::path(data) += up.native()).c_str()))
                break;
    }
}
