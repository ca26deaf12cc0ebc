#include "install/install_game.h"

#include "app/fs.h"
#include "app/paths.h"
#include "app/state.h"
#include "install/check_payload.h"
#include "install/extract_payload.h"
#include "install/install_record.h"
#include "install/install_state.h"
#include "install/spill_payload.h"
#include "ui/loading_window.h"

#include <windows.h>

#include <fstream>

namespace {

// The temporary archive goes when an installation fails too: the next
// start writes it anew, and a disk that ran full gets its space back.
struct temporary_archive {
    ~temporary_archive() { DeleteFileW(fs::long_form(fs::to_path(temp_path)).c_str()); }
};

}  // namespace

void install_game()
{
    shown_loading_window window(launcher_instance, window_title, "Loading...");
    set_progress("Loading...", 0);
    check_payload();
    check_entry_names();
    folder_listings on_disk;
    check_room(on_disk);
    // Holds at most one file at a time; a file still open when a failure
    // leaves is closed with it.
    std::ofstream install_stream;
    temporary_archive spilled;
    spill_payload(install_stream);
    // While the install changes, no record claims it.
    last_install last = read_last_install(set_record_aside(), std::move(on_disk));
    unpacked_archive unpacked = extract_payload(install_stream, last);
    remove_left_over(last, unpacked.kept);
    window.close();
    fs::remove(fs::to_path(temp_path));
    // Last, once everything it names is in place.
    if (update_in_place) {
        read_written_times(unpacked.files);
        write_record(unpacked.files);
    }
    remove_set_aside_record();
}
