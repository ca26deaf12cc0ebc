#include "install/install_record.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "install/entry_name.h"

#include <cstdint>
#include <fstream>
#include <string>

namespace {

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
    std::ifstream in(fs::to_path(record_path), std::ios::binary);
    return in.read(found.data(), static_cast<std::streamsize>(found.size())) && found == expected;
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
    std::ifstream in(old, std::ios::binary);
    std::vector<fs::path> names;
    char line[LONGEST_LINE + 1];
    for (std::size_t count = 0; in.getline(line, sizeof line); ++count) {
        if (count > most_file_lines())
            return {};
        // The line end, when there was one, was read but not kept.
        std::size_t length = static_cast<std::size_t>(in.gcount()) - (in.eof() ? 0 : 1);
        if (count > 0)  // the first names the archive
            add_name(std::string(line, length), &names);
    }
    // Stopped before the end: a line longer than a file entry's.
    return in.eof() ? names : std::vector<fs::path>();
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
