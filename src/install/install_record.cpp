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
    std::vector<fs::path> names;
    std::ifstream in(old, std::ios::binary);
    std::string line;
    std::getline(in, line);  // the archive it named
    while (std::getline(in, line)) {
        // "crc size name": the name is all after the second space.
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos)
            continue;
        std::string name = line.substr(second + 1);
        if (name.find('\0') != std::string::npos || !is_safe_name(name.c_str(), name.size()))
            continue;
        try {
            names.push_back(fs::to_path(name, CP_UTF8));
        } catch (const fs::conversion_error&) {
        }
    }
    return names;
}

void write_record(const std::vector<recorded_file>& files)
{
    fs::path partial = fs::to_path(data_dir + partial_name);
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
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
