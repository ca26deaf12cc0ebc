#include "install/install_record.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "install/entry_name.h"

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace {

// The record is read with the file functions: the C++ input streams would
// add some 8 KB to every player's download.
struct record_file {
    fs::handle file;
    explicit record_file(const fs::path& p)
        : file{CreateFileW(fs::long_form(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)}
    {
    }

    // Up to `size` bytes into `buffer`; 0 at the end or when it cannot be read.
    DWORD read(char* buffer, DWORD size)
    {
        DWORD count = 0;
        if (file.value == INVALID_HANDLE_VALUE || !ReadFile(file.value, buffer, size, &count, nullptr))
            return 0;
        return count;
    }
};

// Eight hex digits, by hand: the C library's formatted output weighs some
// 10 KB of every player's download.
std::string crc_text(std::uint32_t crc)
{
    std::string hex(8, '0');
    for (int i = 7; i >= 0; --i, crc >>= 4)
        hex[i] = "0123456789abcdef"[crc & 15];
    return hex;
}

std::string first_line()
{
    return "install record 1 " + std::string(payload_identity) + "\n";
}

// A file line: 8 hex digits, a size of up to 20 digits and a name that the
// name buffer holds, with a space between each.
constexpr std::size_t LONGEST_LINE = 8 + 1 + 20 + 1 + (ENTRY_NAME_SIZE - 1);

// The files of the last version, which may have had more of them than this
// one: a game that drops a few files between versions, a small one that
// drops many.
std::size_t most_file_lines()
{
    return 2 * static_cast<std::size_t>(payload_entries) + 100;
}

// "crc size name": the name is all after the second space.
void add_name(const std::string& line, std::vector<fs::path>* names)
{
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos)
        return;
    std::string name = line.substr(second + 1);
    if (name.find('\0') != std::string::npos || !is_safe_name(name.c_str(), name.size()))
        return;
    try {
        names->push_back(fs::to_path(name, CP_UTF8));
    } catch (const fs::conversion_error&) {
    }
}

}  // namespace

bool record_names_payload()
{
    std::string expected = first_line();
    std::string found(expected.size(), '\0');
    record_file in(fs::to_path(record_path));
    DWORD size = static_cast<DWORD>(found.size());
    return in.read(found.data(), size) == size && found == expected;
}

std::vector<fs::path> set_record_aside()
{
    fs::path record = fs::to_path(record_path);
    fs::path old = fs::to_path(old_record_path);
    if (fs::exists(record))
        fs::rename(record, old);
    // A record is a file in the player's folder that anyone may have made:
    // it is read no further than the most lines an update of this game
    // could meet, each no longer than a file entry's.
    record_file in(old);
    std::vector<fs::path> names;
    std::string line;
    std::size_t lines = 0;
    char buffer[1 << 14];
    for (DWORD count = in.read(buffer, sizeof buffer); count > 0; count = in.read(buffer, sizeof buffer)) {
        for (DWORD i = 0; i < count; ++i) {
            if (buffer[i] != '\n' && line.size() == LONGEST_LINE)
                return {};  // longer than a file entry's
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (lines > most_file_lines())
                return {};
            if (lines++ > 0)  // the first names the archive
                add_name(line, &names);
            line.clear();
        }
    }
    // A last line without its end.
    if (!line.empty() && lines > most_file_lines())
        return {};
    if (!line.empty() && lines > 0)
        add_name(line, &names);
    return names;
}

void write_record(const std::vector<recorded_file>& files)
{
    fs::path partial = fs::to_path(data_dir + partial_name);
    std::ofstream out;
    DWORD refused = fs::open_for_writing(out, partial);
    if (refused != ERROR_SUCCESS)
        throw exce("could not open destination file" + fs::write_advice(refused, partial));
    std::string line = first_line();
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    for (const recorded_file& file : files) {
        line = crc_text(file.crc) + " " + std::to_string(file.size) + " " + file.name + "\n";
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    out.close();
    if (!out)
        throw exce("could not write destination file");
    fs::rename(partial, fs::to_path(record_path));
}

void remove_set_aside_record()
{
    fs::remove(fs::to_path(old_record_path));
}
