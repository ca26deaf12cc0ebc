// What the install directory holds already, against the archive being
// unpacked: everything a repair or an update needs beyond a first start
// into an empty folder. Every decision of the extraction about a file on
// disk is taken here.
#pragma once

#include "app/fs.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// What the last complete installation wrote, from its record: its files
// relative to the install directory, and the same names folded; and
// whether the install directory holds nothing at all, as on a first start.
struct last_install {
    std::vector<fs::path> files;
    std::set<std::wstring> owned;
    bool empty;
    // Folders of the install found to be no link, so far: each is looked
    // at once.
    mutable std::set<std::wstring> plain_folders;
};
// Looks at the install directory as it is now.
last_install read_last_install(std::vector<fs::path> recorded);

// What to do with a file entry: its place already holds it; its place is
// free; or it is written beside its place and renamed over it once whole.
enum class entry_action { leave, write_in_place, write_beside };

// Decides for the file entry `relative` (its place `place`) of `size` bytes
// and this CRC-32. The game's executable is always written beside, so that
// it can appear last. A folder of the launcher's own in the entry's place,
// or a file of its own where one of its folders must be, is removed first;
// anything else in the way, and a link (a symbolic link, a junction, a
// mount point) on the way to the entry's place, raises exce naming it:
// nothing is ever written or removed through a link inside the install.
entry_action decide(const fs::path& place, const fs::path& relative, std::uint64_t size, std::uint32_t crc,
                    bool is_game, const last_install& last);

// The same for the folder entry `relative`: true when the folder is there.
bool folder_in_place(const fs::path& place, const fs::path& relative, const last_install& last);

// Removes each file of `last` that is not in `kept` (relative names,
// folded, files and folders of the archive), as the file system resolves
// names: a short name or another spelling of a kept file keeps it, and a
// folder where the record had a file is not that file, and one under a
// link stays. Then the
// folders that this leaves empty, up to the install directory and short of
// any folder in `kept` or any link. Nothing else is touched.
void remove_left_over(const last_install& last, const std::set<std::wstring>& kept);
