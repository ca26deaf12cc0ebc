// Which archive entry names the launcher unpacks: names that stay below the
// install directory and that Windows reads exactly as written.
#pragma once

#include "app/fs.h"

#include <cstddef>

// The name buffer's size: a name of this many bytes or more arrives cut.
constexpr std::size_t ENTRY_NAME_SIZE = 512;

// `name` is the zero-terminated text the archive gave, `recorded_size` the
// length the archive records for it.
bool is_safe_name(const char* name, unsigned long recorded_size);

// A safe name as the path below the install directory that it names: read
// as UTF-8 when the entry's general-purpose flags say so, else in the code
// page, as the launcher's own paths are. Empty when the name is not safe or
// its bytes are no text there.
fs::path entry_path(const char* name, unsigned long recorded_size, unsigned long flags);
