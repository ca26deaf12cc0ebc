// Every text the launcher shows the player, written once: the failures its
// one box says, the advice that ends some of them, the loading window's
// lines and the box's caption. A failure is raised as its code and the name
// of what failed, with the system's reason where its text has one; only
// message_text turns them into what the player reads, so that
// docs/messages.md can be held against this one table
// (tests/check_messages.py).
#pragma once

#include <string>
#include <string_view>

enum class message {
    // The archive built into the launcher, and its entries.
    damaged_archive,
    cut_off_launcher,
    unreadable_archive,
    unreadable_entry_info,
    unopenable_entry,
    unreadable_next_entry,
    damaged_entry,
    invalid_entry_name,
    // The install directory, its files and its disk.
    not_enough_space,
    in_the_way,
    could_not_open_destination,
    held_destination,
    could_not_write_destination,
    // The file-system operations, each named as its failure names it.
    exists,
    remove,
    remove_all,
    create_directory,
    rename,
    absolute,
    list_folder,
    lock,
    // Texts of the system's own.
    unconvertible_name,
    unknown_reason,
    // What the player can do, at the end of a failure's text.
    not_writable,
    held_by_another,
    held_by_one,
    held_by_several,
    // The game.
    game_running,
    could_not_start_game,
    // The loading window and the box.
    loading,
    waiting,
    box_caption,
};

// The text of `code`, with `name` (what failed, as the player reads it: a
// path, an entry, the programs holding a file), `reason` (the system's
// description of the failure) and `detail` (the one figure some texts
// give: megabytes short, minizip's error number, the install directory)
// where the text has a place for them. A text without a place for the name
// leaves it out; the thrower passes it all the same, so that naming it is a
// change of the table alone.
// Views, not strings: a part left out costs its callers nothing to pass.
std::string message_text(message code, std::string_view name = {}, std::string_view reason = {},
                         std::string_view detail = {});
