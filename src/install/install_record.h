// The record an installation leaves when the launcher updates in place:
// the archive it installed and every file it wrote, so that a later start
// knows the install is complete and a newer launcher knows which files are
// its own to replace or remove, and which it can take as they are without
// reading them. Its first line names the archive:
//     install record 2 <SHA-256 of the archive>
// then one line per file entry, in archive order, with the file's
// last-write time as the installation left it (100 ns ticks since 1601):
//     <CRC-32, 8 hex digits> <size> <time, 16 hex digits> <entry name, UTF-8>
// A record of version 1, with no time, is read as well.
#pragma once

#include "app/fs.h"
#include "install/payload.h"

#include <cstdint>
#include <string>
#include <vector>

struct recorded_file {
    fs::path name;  // relative to the install directory
    std::uint64_t size;
    std::uint32_t crc;
    std::uint64_t written;  // the last-write time; 0 when not known
};

// Whether record_path names the embedded archive, in either version; reads
// its first line only.
bool record_names_payload();

// Moves the record to old_record_path, so that no record claims the install
// while it changes, and returns the files the last completed installation
// wrote: those of the record set aside now, or of one that an interrupted
// update set aside before. A line whose figures cannot be read names its
// file with no time.
// Names that would leave the install directory are dropped. A record
// larger than any this archive's update could meet (more lines than twice
// its entries and a hundred more, or a line longer than a file entry's
// makes) is no record: nothing is taken from it, in a time that does not
// grow with it.
std::vector<recorded_file> set_record_aside();

// Writes the record of the embedded archive's files under partial_name and
// renames it to record_path.
void write_record(const std::vector<recorded_file>& files);
