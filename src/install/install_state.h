// What the install directory holds already, against the archive being
// unpacked: everything a repair or an update needs beyond a first start
// into an empty folder. Every decision of the extraction about a file on
// disk is taken here.
#pragma once

#include "app/fs.h"
#include "install/install_record.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// A file's size and last-write time (100 ns ticks since 1601; 0 when not
// known), and its CRC-32 where that is known too.
struct file_figures {
    std::uint64_t size;
    std::uint64_t written;
    std::uint32_t crc;
};

// The files of the install directory's folders as one listing of each
// showed them, folders and links left out, by relative name folded. A
// folder is listed when it is first asked about, and never again.
struct folder_listings {
    std::set<std::wstring> folders;
    std::map<std::wstring, file_figures> files;
};
// The file `relative` as its folder's listing shows it; null when the
// listing has no file of that name.
const file_figures* listed(const fs::path& relative, folder_listings& listings);

// What the last complete installation wrote, from its record: its files,
// and their figures by name folded; whether the install
// directory holds nothing at all, as on a first start; and what has been
// seen of the install directory so far.
struct last_install {
    std::vector<recorded_file> files;
    std::map<std::wstring, file_figures> owned;
    bool empty;
    // Folders of the install found to be no link, so far: each is looked
    // at once.
    mutable std::set<std::wstring> plain_folders;
    mutable folder_listings listings;
};
// Looks at the install directory as it is now; `seen` is what the checks
// before the installation listed of it.
last_install read_last_install(std::vector<recorded_file> recorded, folder_listings seen = {});

// The last-write time of each file that has none yet (one the
// installation wrote), as the install directory holds it now: from one
// listing of each folder that holds such a file; 0 for a file the listing
// does not show.
void read_written_times(std::vector<recorded_file>& files);

// What to do with a file entry: its place already holds it; its place is
// free; or it is written beside its place and renamed over it once whole.
enum class entry_action { leave, write_in_place, write_beside };

// Decides for the file entry `relative` (its place `place`) of `size` bytes
// and this CRC-32. A file that its folder's listing shows with the size and
// time that the record stored for it is taken to be what the last
// installation wrote, without reading it; any other is read and checked.
// The game's executable is always written beside, so that it can appear
// last. A file of the player's (`players`) that stands in its place is left
// as it is, unread. A folder of the launcher's own in the entry's place,
// or a file of its own where one of its folders must be, is removed first;
// anything else in the way, and a link (a symbolic link, a junction, a
// mount point) on the way to the entry's place, raises exce naming it:
// nothing is ever written or removed through a link inside the install.
entry_action decide(const fs::path& place, const fs::path& relative, std::uint64_t size, std::uint32_t crc,
                    bool is_game, bool players, const last_install& last);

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
