// What the install directory holds, as an installation sees it: every look
// the installation takes at what is on disk, beyond writing, goes through
// here, and every listing of a folder through fs::list_folder. Names are
// relative to data_dir and '/'-separated; a folder that cannot be listed
// shows nothing, and what is in it is looked at on its own, or refused.
#pragma once

#include "app/fs.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct recorded_file;

// The place of `relative`: data_dir and the name, as given.
fs::path in_data(const fs::path& relative);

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

// What the installation has seen of the install directory so far, filled
// as it looks: the listings, and the folders found to be no link, each
// looked at once.
struct install_view {
    folder_listings listings;
    std::set<std::wstring> plain_folders;
};

// Whether the install directory holds nothing at all, read now.
bool holds_nothing();

// A link to a file counts as the file: removing or replacing it touches
// the link alone. A folder of a sync folder's placeholders is a folder.
enum class kind { none, file, folder, link };
kind kind_at(const fs::path& relative);

// The first of the folders on the way to `relative` ("a" and "a/b" for
// "a/b/c") that is no folder, and what stands there: a file, a link, or
// nothing; kind::folder when each is a folder. A folder found is not
// looked at again.
struct no_folder {
    fs::path relative;
    kind what;
};
no_folder first_no_folder(const fs::path& relative, install_view& view);

// The files in the folder `relative` and in the folders below it, by
// relative name, added to `files`; false when any of those folders holds a
// link or cannot be listed: a link is nobody's to follow.
bool files_below(const fs::path& relative, std::vector<fs::path>& files);

// What stands at `relative` against a file of a given size and CRC-32;
// unknown is for what has not been looked at.
enum class on_disk { unknown, missing, missing_folder, current, other, folder };
// Reads the file to its end when it has `size` bytes. A file the game holds
// open is read all the same: any sharing, and reading it changes nothing.
on_disk file_state(const fs::path& relative, std::uint64_t size, std::uint32_t crc);

// The last-write time of each file that has none yet (one the
// installation wrote), as the install directory holds it now: from one
// listing of each folder that holds such a file; 0 for a file the listing
// does not show.
void read_written_times(std::vector<recorded_file>& files);

// The path `p` as the file system resolves it: its long names, absolute,
// in the long form, folded; empty when nothing is there. Windows resolves
// no path beyond MAX_PATH without the prefix, and Wine none with it (it
// hands a "\\?\" path back as it came, short names and all): the plain
// absolute path is asked first.
std::wstring resolved(const fs::path& p);
