// How one entry of the archive goes over what the install directory holds,
// decided from what the view shows (install_view.h) and the last install's
// record: the whole of the rules, and nothing written or removed here.
#pragma once

#include "app/fs.h"
#include "install/install_state.h"
#include "install/install_view.h"

#include <cstdint>

// An entry of the archive and its place.
struct entry_place {
    fs::path relative;     // below the install directory, '/'-separated; a folder's ends in '/'
    fs::path destination;  // in_data(relative)
    bool folder;
    bool is_game;  // the game's executable
    bool players;  // a file that becomes the player's once installed
    std::uint64_t size;
    std::uint32_t crc;
};

// What to do with an entry: its place already holds it; its place is
// free (a folder is made there); or it is written beside its place and
// renamed over it once whole.
enum class entry_action { leave, write_in_place, write_beside };

// What goes before the entry is written: nothing, a file of the
// launcher's, or a folder that holds the launcher's files and nothing else.
enum class clearing { nothing, file, folder };

struct entry_plan {
    entry_action action;
    fs::path write_at;  // where the file is written, or the folder made
    clearing clear;
    fs::path cleared;  // relative
    // For a file left: its last-write time as its folder's listing showed
    // it; 0 when not known.
    std::uint64_t listed_time;
};

// On a first start (`last.empty`) every place is free. Otherwise a file
// that its folder's listing shows with the size and time that the record
// stored for it is taken to be what the last installation wrote, without
// reading it; any other is read: one that holds the entry is left, one
// that differs is written beside its place. The game's executable is
// always written beside, so that it can appear last. A file of the
// player's that stands in its place is left as it is, unread. A folder of
// the launcher's own in a file's place, or a file of its own where a
// folder must be, is cleared; anything else in the way, and a link (a
// symbolic link, a junction, a mount point) on the way to the entry's
// place, raises exce naming it: nothing is ever written or removed through
// a link inside the install.
entry_plan plan_entry(const entry_place& entry, const last_install& last, install_view& view);
