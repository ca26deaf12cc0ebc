#include "start/install_game.h"

#include "app/fs.h"
#include "app/messages.h"
#include "app/paths.h"
#include "app/state.h"
#include "install/check_payload.h"
#include "install/extract_payload.h"
#include "install/install_record.h"
#include "install/install_state.h"
#include "install/left_overs.h"
#include "install/progress.h"
#include "install/spill_payload.h"
#include "ui/loading_window.h"

#include <windows.h>

#include <fstream>

namespace {

// A wait shorter than this is not worth the player's reading.
constexpr DWORD SAY_WAITING_AFTER_MS = 1000;

// The temporary archive goes when an installation fails too: the next
// start writes it anew, and a disk that ran full gets its space back.
struct temporary_archive {
    ~temporary_archive() { remove_left_temporary_archive(); }
};

// While another program holds a file the installation needs, the window
// answers and, once the wait is long enough to notice, says what it waits
// for; the next progress puts its line back.
void show_waiting(const fs::path& held, DWORD waited_ms)
{
    if (waited_ms >= SAY_WAITING_AFTER_MS)
        show_status(message_text(message::waiting, fs::to_narrow_lossy(held)));
    answer_window_messages();
}

// What the game does not need once it is complete: the temporary archive
// and the record set aside. One that another program still holds after
// the wait fails nothing: a later start removes the archive (or the next
// update replaces the record).
void remove_unless_held(const std::string& file)
{
    try {
        fs::remove(fs::to_path(file));
    } catch (const fs::error&) {
    }
}

void show_unpacked(float fraction)
{
    set_progress(message_text(message::loading), fraction);
}

}  // namespace

void remove_left_temporary_archive()
{
    DeleteFileW(fs::long_form(fs::to_path(temp_path)).c_str());
}

void install_game(bool read_every_file)
{
    check_game_closed();
    shown_loading_window window(launcher_instance, window_title, message_text(message::loading));
    fs::while_held = show_waiting;
    progress = {answer_window_messages, show_unpacked};
    set_progress(message_text(message::loading), 0);
    check_payload(appended_bytes(), payload_crc32);
    check_entry_names(embedded_archive());
    folder_listings on_disk;
    check_room(embedded_archive(), on_disk);
    // Holds at most one file at a time; a file still open when a failure
    // leaves is closed with it.
    std::ofstream install_stream;
    temporary_archive spilled;
    spill_payload(install_stream);
    release_payload();
    // While the install changes, no record claims it.
    std::vector<recorded_file> recorded = set_record_aside();
    if (read_every_file)
        for (recorded_file& file : recorded)
            file.written = 0;
    last_install last = read_last_install(std::move(recorded));
    install_view view{std::move(on_disk), {}};
    unpacked_archive unpacked = extract_payload(install_stream, last, view);
    remove_left_over(last, view, unpacked.kept);
    // The window stays up through the last waits, so that the player sees
    // what they wait for.
    remove_unless_held(temp_path);
    // Last, once everything it names is in place.
    if (update_in_place) {
        read_written_times(unpacked.files);
        write_record(unpacked.files);
    }
    remove_unless_held(old_record_path);
    window.close();
}
