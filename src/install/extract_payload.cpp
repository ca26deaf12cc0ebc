#include "install/extract_payload.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "install/clear_way.h"
#include "install/entry_name.h"
#include "install/entry_plan.h"
#include "install/make_parents.h"
#include "install/payload.h"
#include "install/progress.h"

#include <unzip.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr unsigned COPY_SIZE = 8192;

// The open archive. Every failure of the stage's own closes it first and
// then raises; the destructor covers the file-system errors on the way.
struct archive {
    unzFile handle;
    ~archive() { close(); }
    void close()
    {
        unzClose(handle);
        handle = nullptr;
    }
};

[[noreturn]] void fail(archive& zip, const exce& failure)
{
    zip.close();
    throw failure;
}

[[noreturn]] void fail_in_entry(archive& zip, const exce& failure)
{
    unzCloseCurrentFile(zip.handle);
    fail(zip, failure);
}

// A file written beside its place that a failure leaves behind goes with
// it, so that a full disk gets its space back; it is the stream's until
// then.
struct beside_file {
    std::ofstream& stream;
    fs::path path;
    ~beside_file()
    {
        if (path.empty())
            return;
        stream.close();
        drop_unfinished(path);
    }
    beside_file(const beside_file&) = delete;
    beside_file& operator=(const beside_file&) = delete;
};

// What the extraction carries from one entry to the next.
struct extraction {
    archive& zip;
    std::ofstream& install_stream;
    const last_install& last;
    install_view& view;
    unpacked_archive unpacked;
    // The folders made or found so far: each is looked at once.
    std::set<std::wstring> folders;
    const std::uint32_t* next_players;
    // The game's executable goes into place after the last entry: while it
    // is missing the next start installs again, so an interrupted first
    // start never runs as complete.
    fs::path game_place;
    beside_file game_file;
    char buffer[COPY_SIZE];
};

// The entry's name checked and placed. A folder entry with data would drop
// the data, and a folder at the game's place would make every later start
// take the game as installed and fail to run it.
entry_place place_of(extraction& x, std::uint64_t index, const char* name, const unz_file_info64& entry)
{
    entry_place place;
    place.relative = entry_path(name, entry.size_filename, entry.flag);
    if (place.relative.empty())
        fail(x.zip, exce(message::invalid_entry_name, name));
    place.destination = in_data(place.relative);
    place.folder = name[std::strlen(name) - 1] == '/';
    fs::path file = place.folder ? place.destination.parent_path() : place.destination;
    place.is_game = fs::same_file_name(file, fs::to_path(exe_path));
    if (place.folder && (place.is_game || entry.uncompressed_size != 0))
        fail(x.zip, exce(message::invalid_entry_name, name));
    place.players = !place.folder && index == *x.next_players;
    x.next_players += place.players;
    place.size = entry.uncompressed_size;
    place.crc = static_cast<std::uint32_t>(entry.crc);
    return place;
}

// Writes the current entry to `at`, its place or beside it, and returns the
// number of bytes it holds.
std::uint64_t write_file(extraction& x, const fs::path& place, const fs::path& at)
{
    if (unzOpenCurrentFile(x.zip.handle) != UNZ_OK)
        fail(x.zip, exce(message::unopenable_entry, fs::to_narrow_lossy(place)));
    make_parents(place, x.folders);
    DWORD refused = fs::open_for_writing(x.install_stream, at);
    if (refused != ERROR_SUCCESS)
        fail_in_entry(x.zip, exce(fs::open_failure(refused, at)));
    std::uint64_t size = 0;
    for (;;) {
        int count = unzReadCurrentFile(x.zip.handle, x.buffer, COPY_SIZE);
        if (count < 0)
            fail_in_entry(x.zip, exce(message::damaged_entry, fs::to_narrow_lossy(place), "", std::to_string(count)));
        if (count == 0)
            break;
        // A full disk shows here or when the close flushes the rest.
        if (!x.install_stream.write(x.buffer, count))
            fail_in_entry(x.zip, exce(message::could_not_write_destination, fs::to_narrow_lossy(at)));
        size += static_cast<std::uint64_t>(count);
        progress.moved_on();  // a big file takes a while
    }
    x.install_stream.close();
    if (!x.install_stream)
        fail_in_entry(x.zip, exce(message::could_not_write_destination, fs::to_narrow_lossy(at)));
    return size;
}

// Nothing is open after a folder or a file left as it was, so only a
// written file's result counts: a CRC mismatch shows here, and data that
// ends before its recorded size is as damaged, though minizip checks the
// CRC only at the end.
void close_entry(archive& zip, bool file_written, std::uint64_t written, const unz_file_info64& entry,
                 const fs::path& place)
{
    int closed = unzCloseCurrentFile(zip.handle);
    if (!file_written)
        return;
    if (closed == UNZ_OK && written != entry.uncompressed_size)
        closed = UNZ_CRCERROR;
    if (closed != UNZ_OK)
        fail(zip, exce(message::damaged_entry, fs::to_narrow_lossy(place), "", std::to_string(closed)));
}

// What the record and the removal of left-overs learn of the entry. The
// player's files are not the launcher's to list.
void note_unpacked(unpacked_archive& unpacked, const entry_place& place, const entry_plan& plan)
{
    if (place.folder) {
        unpacked.kept.insert(fs::folded(place.relative.parent_path().native()));
        return;
    }
    unpacked.kept.insert(fs::folded(place.relative.native()));
    if (!place.players)
        unpacked.files.push_back({place.relative, place.size, place.crc, plan.listed_time});
}

// A file written beside its place goes over it, once whole and checked;
// the game's executable once the last entry is in.
void put_in_place(extraction& x, const entry_place& place, beside_file& pending)
{
    if (pending.path.empty())
        return;
    if (place.is_game) {
        x.game_place = place.destination;
        x.game_file.path.swap(pending.path);
        return;
    }
    fs::rename(pending.path, place.destination);
    pending.path.clear();
}

// One entry, as minizip's miniunz takes them: read, planned, its way
// cleared, written, put in place.
void extract_entry(extraction& x, std::uint64_t index, std::uint64_t count)
{
    unz_file_info64 info;
    char name[ENTRY_NAME_SIZE];
    if (unzGetCurrentFileInfo64(x.zip.handle, &info, name, ENTRY_NAME_SIZE, nullptr, 0, nullptr, 0) != UNZ_OK)
        fail(x.zip, exce(message::unreadable_entry_info, temp_path));
    entry_place place = place_of(x, index, name, info);
    entry_plan plan = plan_entry(place, x.last, x.view);
    clear_way(plan);
    beside_file pending{x.install_stream, plan.action == entry_action::write_beside ? plan.write_at : fs::path()};
    bool write = plan.action != entry_action::leave;
    std::uint64_t written = 0;
    if (write && place.folder) {
        make_parents(plan.write_at, x.folders);
        fs::create_directory(plan.write_at);
    } else if (write) {
        written = write_file(x, place.destination, plan.write_at);
    }
    note_unpacked(x.unpacked, place, plan);
    progress.unpacked(static_cast<float>(index) / static_cast<float>(count));
    close_entry(x.zip, write && !place.folder, written, info, place.destination);
    put_in_place(x, place, pending);
}

}  // namespace

unpacked_archive extract_payload(std::ofstream& install_stream, const last_install& last, install_view& view)
{
    archive zip{unzOpen64(temp_path.c_str())};
    unz_global_info64 info;
    if (unzGetGlobalInfo64(zip.handle, &info) != UNZ_OK)
        fail(zip, exce(message::unreadable_archive, temp_path));
    extraction x{zip, install_stream, last, view, {}, {}, payload_player_files(), {}, {install_stream, {}}, {}};
    for (std::uint64_t index = 0; index < info.number_entry; ++index) {
        extract_entry(x, index, info.number_entry);
        if (index + 1 < info.number_entry && unzGoToNextFile(zip.handle) != UNZ_OK)
            fail(zip, exce(message::unreadable_next_entry, temp_path));
    }
    if (!x.game_file.path.empty()) {
        fs::rename(x.game_file.path, x.game_place);
        x.game_file.path.clear();
    }
    zip.close();
    return std::move(x.unpacked);
}
