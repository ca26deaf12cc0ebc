// Which archive entry names the launcher unpacks: names that stay below the
// install directory and that Windows reads exactly as written.
#pragma once

#include <cstddef>

// The name buffer's size: a name of this many bytes or more arrives cut.
constexpr std::size_t ENTRY_NAME_SIZE = 512;

// `name` is the zero-terminated text the archive gave, `recorded_size` the
// length the archive records for it.
bool is_safe_name(const char* name, unsigned long recorded_size);
