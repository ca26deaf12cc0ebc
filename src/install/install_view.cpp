#include "install/install_view.h"

#include "app/paths.h"
#include "install/install_record.h"
#include "install/progress.h"

#include <windows.h>
#include <zlib.h>

namespace {

bool is_folder(const fs::folder_item& item)
{
    return (item.attributes & FILE_ATTRIBUTE_DIRECTORY) && !fs::is_link(item.attributes, item.reparse_tag);
}

bool is_file(const fs::folder_item& item)
{
    return !(item.attributes & FILE_ATTRIBUTE_DIRECTORY) && !fs::is_link(item.attributes, item.reparse_tag);
}

// A folder that cannot be listed is as one that is not there: the layer's
// failure would name the folder, where the installation names what it
// needs of it.
bool list_in_data(const fs::path& relative, std::vector<fs::folder_item>& items)
{
    try {
        return fs::list_folder(in_data(relative), items);
    } catch (const fs::error&) {
        return false;
    }
}

// The files of the folder `relative`, added to `files` under their
// relative names folded.
void list_files(const fs::path& relative, std::map<std::wstring, file_figures>& files)
{
    std::wstring prefix = relative.empty() ? std::wstring() : relative.native() + L"/";
    std::vector<fs::folder_item> items;
    list_in_data(relative, items);
    for (const fs::folder_item& item : items)
        if (is_file(item))
            files[fs::folded(prefix + item.name)] = {item.size, item.written, 0};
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

}  // namespace

fs::path in_data(const fs::path& relative)
{
    return fs::to_path(data_dir) += relative.native();
}

const file_figures* listed(const fs::path& relative, folder_listings& listings)
{
    fs::path folder = relative.parent_path();
    if (listings.folders.insert(fs::folded(folder.native())).second)
        list_files(folder, listings.files);
    auto found = listings.files.find(fs::folded(relative.native()));
    return found == listings.files.end() ? nullptr : &found->second;
}

bool holds_nothing()
{
    std::vector<fs::folder_item> items;
    return list_in_data(fs::path(), items) && items.empty();
}

kind kind_at(const fs::path& relative)
{
    fs::path at = fs::long_form(in_data(relative));
    DWORD attributes = GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return kind::none;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return kind::file;
    return fs::is_link_at(at, attributes) ? kind::link : kind::folder;
}

no_folder first_no_folder(const fs::path& relative, install_view& view)
{
    for (fs::path& folder : folders_to(relative)) {
        std::wstring key = fs::folded(folder.native());
        if (view.plain_folders.count(key))
            continue;
        kind found = kind_at(folder);
        if (found != kind::folder)
            return {std::move(folder), found};
        view.plain_folders.insert(std::move(key));
    }
    return {fs::path(), kind::folder};
}

bool files_below(const fs::path& relative, std::vector<fs::path>& files)
{
    std::vector<fs::folder_item> items;
    bool listed = list_in_data(relative, items);
    for (const fs::folder_item& item : items) {
        fs::path inside = (fs::path(relative) += L"/") += item.name;
        if (is_file(item))
            files.push_back(std::move(inside));
        else if (!is_folder(item) || !files_below(inside, files))
            return false;
    }
    return listed;
}

on_disk file_state(const fs::path& relative, std::uint64_t size, std::uint32_t crc)
{
    fs::path place = in_data(relative);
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
        return kind_at(relative) == kind::folder ? on_disk::folder : on_disk::other;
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

std::wstring resolved(const fs::path& p)
{
    std::wstring full = long_names(fs::absolute(p));
    if (full.empty())
        full = long_names(fs::long_form(p));
    return full.empty() ? full : fs::folded(fs::long_form(full).native());
}
