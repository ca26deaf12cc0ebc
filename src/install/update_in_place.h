// What an update in place needs beyond an installation: which files on disk
// already hold an entry, and the removal of files that only the last
// installation had.
#pragma once

#include "app/fs.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum class on_disk { missing, current, other };

// Whether `file` is missing, holds exactly `size` bytes with this CRC-32, or
// holds something else (or cannot be read).
on_disk file_state(const fs::path& file, std::uint64_t size, std::uint32_t crc);

// Removes each of `last_files` (relative to the install directory) that is
// not in `kept` (relative names, '/'-separated, no trailing '/', folded with
// fs::folded), then the folders that this leaves empty, up to the install
// directory and short of any folder in `kept`. Nothing else is touched.
void remove_left_over(const std::vector<fs::path>& last_files, const std::set<std::wstring>& kept);
