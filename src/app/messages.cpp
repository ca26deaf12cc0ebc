// The table of the player's texts. <name>, <reason> and <detail> are the
// places message_text fills.
#include "app/messages.h"

#include <cstring>

namespace {

// Gives the template for a code. The pointer is to a string literal, so message_text can walk it
// without copying or freeing anything.
const char* text_of(message code)
{
    switch (code) {
    case message::damaged_archive:
        return "the game archive in this launcher is damaged: download it again";
    case message::cut_off_launcher:
        // Both places take byte counts here, <name> included: a place is only a slot, whatever its
        // label.
        return "this launcher is incomplete: its file has <name> of its <detail> bytes: download it again";
    // The extraction's texts say which of minizip's calls failed; a
    // damaged entry is named, as the player has the name to report.
    case message::unreadable_archive:
        return "could not read file global info";
    case message::unreadable_entry_info:
        return "could not read file info";
    case message::unopenable_entry:
        return "could not open file";
    case message::unreadable_next_entry:
        return "could not read next file";
    case message::damaged_entry:
        return "error <detail>: \"<name>\"";
    case message::invalid_entry_name:
        return "invalid entry name";

    case message::not_enough_space:
        // check_room passes its own start folder as <name> and a figure already rounded up as
        // <detail>: a shortage of 1000001 bytes reads as 2 MB.
        return "not enough free disk space: the game needs <detail> MB more on <name>";
    case message::in_the_way:
        return "in the way of the game: \"<name>\": move it out of \"<detail>\" and start the game again";
    case message::could_not_open_destination:
        return "could not open destination file";
    case message::held_destination:
        return "could not open destination file: <reason>: \"<name>\"";
    case message::could_not_write_destination:
        return "could not write destination file";

    case message::exists:
        return "exists: <reason>: \"<name>\"";
    case message::remove:
        return "remove: <reason>: \"<name>\"";
    case message::remove_all:
        return "remove_all: <reason>: \"<name>\"";
    case message::create_directory:
        return "create_directory: <reason>: \"<name>\"";
    case message::rename:
        return "rename: <reason>: \"<name>\"";
    case message::absolute:
        return "absolute: <reason>: \"<name>\"";
    case message::list_folder:
        return "list_folder: <reason>: \"<name>\"";
    case message::lock:
        return "lock: <reason>: \"<name>\"";

    // A name the code page cannot hold: Windows' words alone say it.
    case message::unconvertible_name:
        return "<reason>";
    // system_text falls back on this when FormatMessageA has no words for a code, and passes the
    // number as <detail>: 1234 gives "unknown error 1234".
    case message::unknown_reason:
        return "unknown error <detail>";

    // These advice texts are joined straight onto the end of a failure's text, so each brings its
    // own leading ": ".
    case message::not_writable:
        return ": move the game to a folder you can write to (not Program Files)";
    case message::held_by_another:
        return ": another program is using this file: close it, or wait for your virus scanner to finish, and start "
               "the game again";
    // <name> stands without quotes here and in held_by_several, since holders_of has already
    // quoted each program it lists.
    case message::held_by_one:
        return ": <name> is using this file: close it and start the game again";
    case message::held_by_several:
        return ": <name> are using this file: close them and start the game again";

    case message::game_running:
        return "the game is running: close it and start the launcher again";
    case message::could_not_start_game:
        return "could not start the game: <reason>: \"<name>\"";

    case message::loading:
        return "Loading...";
    case message::waiting:
        return "Waiting for another program to let go of \"<name>\"";
    case message::box_caption:
        return "app throw";
    }
    // Reached only by a value outside the enumerators; message_text then returns an empty string.
    return "";
}

}  // namespace

// What fills a place is taken as it is: a name may hold a '<' of its own.
std::string message_text(message code, std::string_view name, std::string_view reason, std::string_view detail)
{
    // Paired by index with values: a new place needs an entry in both arrays and a higher bound
    // than the 3 used below.
    const char* const places[] = {"<name>", "<reason>", "<detail>"};
    const std::string_view values[] = {name, reason, detail};
    std::string text;
    for (const char* at = text_of(code); *at;) {
        const char* end = *at == '<' ? std::strchr(at, '>') : nullptr;
        int place = 0;
        // The compared length runs through the '>', so only a whole place matches: six characters
        // for "<name>".
        while (end && place < 3 && std::strncmp(at, places[place], end + 1 - at) != 0)
            ++place;
        // A '<' that opens no known place is copied like ordinary text, and the scan moves on by
        // one character, so a real place further on is still found.
        if (!end || place == 3) {
            text += *at++;
            continue;
        }
        // Only the template is scanned, not the value put in: damaged_entry with name "<reason>"
        // and detail "-3" gives error -3: "<reason>".
        text += values[place];
        at = end + 1;
    }
    return text;
}
