// The record an installation leaves when the launcher updates in place:
// the archive it installed and every file it wrote, so that a later start
// knows the install is complete and a newer launcher knows which files are
// its own to replace or remove. Its first line names the archive:
//     install record 1 <SHA-256 of the archive>
// then one line per file entry, in archive order:
//     <CRC-32, 8 hex digits> <size> <entry name, UTF-8>
#pragma once

#include "app/fs.h"

#include <cstdint>
#include <string>
#include <vector>

// The embedded archive's SHA-256 in hex and its number of entries, from the
// build.
extern const char* const payload_identity;
extern const std::uint32_t payload_entries;

struct recorded_file {
    std::string name;  // UTF-8
    std::uint64_t size;
    std::uint32_t crc;
};

// Whether record_path names the embedded archive; reads its first line only.
bool record_names_payload();

// Moves the record to old_record_path, so that no record claims the install
// while it changes, and returns the names of the files the last completed
// installation wrote, relative to the install directory: those of the record
// set aside now, or of one that an interrupted update set aside before.
// Names that would leave the install directory are dropped. A record
// larger than any this archive's update could meet (more lines than twice
// its entries and a hundred more, or a line longer than a file entry's
// makes) is no record: nothing is taken from it, in a time that does not
// grow with it.
std::vector<fs::path> set_record_aside();

// Writes the record of the embedded archive's files under partial_name and
// renames it to record_path.
void write_record(const std::vector<recorded_file>& files);

// Removes the record set aside: the install it named is gone.
void remove_set_aside_record();
