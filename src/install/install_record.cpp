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

// Hex digits, by hand: the C library's formatted output weighs some 10 KB
// of every player's download.
std::string hex_text(std::uint64_t value, int digits)
{
    std::string hex(digits, '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        hex[i] = "0123456789abcdef"[value & 15];
    return hex;
}

// The figure at `text` in this base, up to the space after it, which
// `text` is moved past; false when there is none.
bool read_figure(const char*& text, unsigned base, std::uint64_t* value)
{
    *value = 0;
    const char* start = text;
    for (; *text && *text != ' '; ++text) {
        unsigned digit = *text >= '0' && *text <= '9' ? *text - '0' : *text >= 'a' && *text <= 'f' ? *text - 'a' + 10 : base;
        if (digit >= base || *value > (UINT64_MAX - digit) / base)
            return false;
        *value = *value * base + digit;
    }
    return *text++ == ' ' && text - start > 1;
}

std::string first_line(int version)
{
    return "install record " + std::to_string(version) + " " + std::string(payload_identity) + "\n";
}

// A file line: 8 hex digits, a size of up to 20 digits, in version 2 16 hex
// digits of time, and a name that the name buffer holds, with a space
// between each. The first line is no longer.
std::size_t longest_line(int version)
{
    return 8 + 1 + 20 + 1 + (version == 2 ? 16 + 1 : 0) + (ENTRY_NAME_SIZE - 1);
}

// The files of the last version, which may have had more of them than this
// one: a game that drops a few files between versions, a small one that
// drops many.
std::size_t most_file_lines()
{
    return 2 * static_cast<std::size_t>(payload_entries) + 100;
}

// "crc size time name" (version 2) or "crc size name" (version 1): the
// name is all after the last of the figures.
void add_file(const std::string& line, int version, std::vector<recorded_file>* files)
{
    std::size_t name_at = 0;
    for (int i = 0; i < (version == 2 ? 3 : 2); ++i) {
        name_at = line.find(' ', name_at);
        if (name_at++ == std::string::npos)
            return;
    }
    std::string name = line.substr(name_at);
    if (name.find('\0') != std::string::npos || !is_safe_name(name.c_str(), name.size()))
        return;
    recorded_file file{{}, 0, 0, 0};
    try {
        file.name = fs::to_path(name, CP_UTF8);
    } catch (const fs::conversion_error&) {
        return;
    }
    // Figures that do not read leave the file without a time: it is read
    // and checked like any other.
    const char* figure = line.c_str();
    std::uint64_t crc = 0;
    if (read_figure(figure, 16, &crc) && crc <= UINT32_MAX && read_figure(figure, 10, &file.size)
        && (version == 1 || read_figure(figure, 16, &file.written)))
        file.crc = static_cast<std::uint32_t>(crc);
    else
        file.written = 0;
    files->push_back(std::move(file));
}

// 2 for a first line of version 2, else 1: a record that names no version
// this launcher knows is read as the oldest.
int version_of(const std::string& first)
{
    return first.compare(0, 17, "install record 2 ") == 0 ? 2 : 1;
}

}  // namespace

bool record_names_payload()
{
    std::string found(first_line(2).size(), '\0');
    record_file in(fs::to_path(record_path));
    DWORD size = static_cast<DWORD>(found.size());
    return in.read(found.data(), size) == size && (found == first_line(1) || found == first_line(2));
}

std::vector<recorded_file> set_record_aside()
{
    fs::path record = fs::to_path(record_path);
    fs::path old = fs::to_path(old_record_path);
    if (fs::exists(record))
        fs::rename(record, old);
    // A record is a file in the player's folder that anyone may have made:
    // it is read no further than the most lines an update of this game
    // could meet, each no longer than a file entry's.
    record_file in(old);
    std::vector<recorded_file> files;
    std::string line;
    std::size_t lines = 0;
    int version = 1;
    char buffer[1 << 14];
    for (DWORD count = in.read(buffer, sizeof buffer); count > 0; count = in.read(buffer, sizeof buffer)) {
        for (DWORD i = 0; i < count; ++i) {
            if (buffer[i] != '\n' && line.size() == longest_line(version))
                return {};  // longer than a file entry's
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (lines > most_file_lines())
                return {};
            if (lines++ > 0)
                add_file(line, version, &files);
            else  // the first names the archive
                version = version_of(line);
            line.clear();
        }
    }
    // A last line without its end.
    if (!line.empty() && lines > most_file_lines())
        return {};
    if (!line.empty() && lines > 0)
        add_file(line, version, &files);
    return files;
}

void write_record(const std::vector<recorded_file>& files)
{
    fs::path partial = fs::to_path(data_dir + partial_name);
    std::ofstream out;
    DWORD refused = fs::open_for_writing(out, partial);
    if (refused != ERROR_SUCCESS)
        throw exce(fs::open_failure(refused, partial));
    std::string line = first_line(2);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    for (const recorded_file& file : files) {
        line = hex_text(file.crc, 8) + " " + std::to_string(file.size) + " " + hex_text(file.written, 16) + " "
            + fs::to_utf8(file.name) + "\n";
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    out.close();
    if (!out)
        throw exce(message::could_not_write_destination, fs::to_narrow_lossy(partial));
    fs::rename(partial, fs::to_path(record_path));
}
