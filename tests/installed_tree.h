// What an archive holds, from the manifest its test build wrote beside it
// ("crc32 size name" per entry), against what a folder holds after an
// installation.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

struct archive_entry {
    unsigned long crc;
    std::uintmax_t size;
    std::string name;
};

inline std::vector<archive_entry> read_manifest(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<archive_entry> entries;
    archive_entry e;
    while (in >> std::hex >> e.crc >> std::dec >> e.size) {
        in.get();
        std::getline(in, e.name);
        entries.push_back(e);
    }
    return entries;
}

// Everything below `root`, as "a/b/" for folders and "a/c" for files.
inline std::set<std::string> tree(const std::filesystem::path& root)
{
    std::set<std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root))
        found.insert(std::filesystem::relative(item.path(), root).generic_string() + (item.is_directory() ? "/" : ""));
    return found;
}

// Where `data` (an install directory) differs from the archive: entries
// missing or with other content, and anything that is not an entry or a
// folder on the way to one. Empty when the installation is exact.
inline std::vector<std::string> install_differences(const std::filesystem::path& data,
                                                    const std::vector<archive_entry>& entries)
{
    namespace stdfs = std::filesystem;
    std::vector<std::string> differences;
    std::set<std::string> expected;
    for (const archive_entry& e : entries) {
        stdfs::path place = data / stdfs::u8path(e.name);
        for (stdfs::path up = stdfs::u8path(e.name).parent_path(); !up.empty(); up = up.parent_path())
            expected.insert(up.generic_string() + "/");
        expected.insert(e.name);
        if (e.name.back() == '/') {
            if (!stdfs::is_directory(place))
                differences.push_back("no folder " + e.name);
            continue;
        }
        std::ifstream in(place, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open())
            differences.push_back("no file " + e.name);
        else if (bytes.size() != e.size
                 || crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())) != e.crc)
            differences.push_back("other content in " + e.name);
    }
    for (const std::string& found : tree(data))
        if (!expected.count(found))
            differences.push_back("not in the archive: " + found);
    return differences;
}
