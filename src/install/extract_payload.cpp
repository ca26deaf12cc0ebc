#include "install/extract_payload.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "install/entry_name.h"
#include "install/make_parents.h"
#include "install/progress.h"

#include <unzip.h>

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

[[noreturn]] void fail(archive& zip, const std::string& message)
{
    zip.close();
    throw exce(message);
}

[[noreturn]] void fail_in_entry(archive& zip, const std::string& message)
{
    unzCloseCurrentFile(zip.handle);
    fail(zip, message);
}

// Where an entry goes: its name below the install directory and its place.
struct entry_place {
    fs::path relative;
    fs::path destination;
    bool folder;
    bool is_game;
};

// The entry's name checked and placed. A folder entry with data would drop
// the data,
// and a folder at the game's place would make every later start take the
// game as installed and fail to run it.
entry_place place_of(archive& zip, const char* name, const unz_file_info& entry)
{
    entry_place place;
    place.relative = entry_path(name, entry.size_filename, entry.flag);
    if (place.relative.empty())
        fail(zip, "invalid entry name");
    place.destination = fs::to_path(data_dir) += place.relative.native();
    place.folder = name[std::strlen(name) - 1] == '/';
    fs::path file = place.folder ? place.destination.parent_path() : place.destination;
    place.is_game = fs::same_file_name(file, fs::to_path(exe_path));
    if (place.folder && (place.is_game || entry.uncompressed_size != 0))
        fail(zip, "invalid entry name");
    return place;
}

// Where a file entry is written when it is not written in place.
fs::path beside(const entry_place& place)
{
    // game_partial_path, in the archive's own spelling of the executable.
    if (place.is_game)
        return fs::path(place.destination) += L".partial";
    return place.destination.parent_path() / fs::to_path(partial_name);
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
        DeleteFileW(fs::long_form(path).c_str());
    }
    beside_file(const beside_file&) = delete;
    beside_file& operator=(const beside_file&) = delete;
};

// A file written beside its place goes over it, once whole and checked.
void put_in_place(const entry_place& place)
{
    fs::rename(beside(place), place.destination);
}

// Writes the current entry to `at`, its place or beside it, and returns the
// number of bytes it holds.
uLong write_file(archive& zip, std::ofstream& install_stream, const fs::path& place, const fs::path& at,
                 char* buffer, std::set<std::wstring>& folders)
{
    if (unzOpenCurrentFile(zip.handle) != UNZ_OK)
        fail(zip, "could not open file");
    make_parents(place, folders);
    DWORD refused = fs::open_for_writing(install_stream, at);
    if (refused != ERROR_SUCCESS)
        fail_in_entry(zip, fs::open_failure(refused, at));
    uLong size = 0;
    for (;;) {
        int count = unzReadCurrentFile(zip.handle, buffer, COPY_SIZE);
        if (count < 0)
            fail_in_entry(zip, "error " + std::to_string(count));
        if (count == 0)
            break;
        // A full disk shows here or when the close flushes the rest.
        if (!install_stream.write(buffer, count))
            fail_in_entry(zip, "could not write destination file");
        size += static_cast<uLong>(count);
        progress.moved_on();  // a big file takes a while
    }
    install_stream.close();
    if (!install_stream)
        fail_in_entry(zip, "could not write destination file");
    return size;
}

// Nothing is open after a folder or a file left as it was, so only a
// written file's result counts: a CRC mismatch shows here, and data that
// ends before its recorded size is as damaged, though minizip checks the
// CRC only at the end.
void close_entry(archive& zip, entry_action action, uLong written, const unz_file_info& entry)
{
    int closed = unzCloseCurrentFile(zip.handle);
    if (action == entry_action::leave)
        return;
    if (closed != UNZ_OK)
        fail(zip, "error " + std::to_string(closed));
    if (written != entry.uncompressed_size)
        fail(zip, "error " + std::to_string(UNZ_CRCERROR));
}

void extract_folder(const entry_place& place, const last_install& last, std::set<std::wstring>& folders)
{
    if (folder_in_place(place.destination, place.relative, last))
        return;
    make_parents(place.destination, folders);
    fs::create_directory(place.destination);
}

}  // namespace

unpacked_archive extract_payload(std::ofstream& install_stream, const last_install& last)
{
    archive zip{unzOpen64(temp_path.c_str())};
    unz_global_info info;
    if (unzGetGlobalInfo(zip.handle, &info) != UNZ_OK)
        fail(zip, "could not read file global info");

    unpacked_archive unpacked;
    // The game's executable goes into place after the last entry: while it
    // is missing the next start installs again, so an interrupted first
    // start never runs as complete.
    entry_place game{};
    beside_file game_file{install_stream, {}};
    char name[ENTRY_NAME_SIZE];
    char buffer[COPY_SIZE];
    // The folders made or found so far: each is looked at once.
    std::set<std::wstring> folders;
    const std::uint32_t* next_players = payload_player_files;
    for (uLong index = 0; index < info.number_entry; ++index) {
        unz_file_info entry;
        if (unzGetCurrentFileInfo(zip.handle, &entry, name, ENTRY_NAME_SIZE, nullptr, 0, nullptr, 0) != UNZ_OK)
            fail(zip, "could not read file info");
        entry_place place = place_of(zip, name, entry);

        entry_action action = entry_action::leave;
        uLong written = 0;
        beside_file pending{install_stream, {}};
        if (place.folder) {
            extract_folder(place, last, folders);
            unpacked.kept.insert(fs::folded(place.relative.parent_path().native()));
        } else {
            bool players = index == *next_players;
            next_players += players;
            action = decide(place.destination, place.relative, entry.uncompressed_size,
                            static_cast<std::uint32_t>(entry.crc), place.is_game, players, last);
            fs::path at = action == entry_action::write_beside ? beside(place) : place.destination;
            if (action == entry_action::write_beside)
                pending.path = at;
            if (action != entry_action::leave)
                written = write_file(zip, install_stream, place.destination, at, buffer, folders);
            unpacked.kept.insert(fs::folded(place.relative.native()));
            // A file left as it was keeps the time its folder's listing
            // showed. The player's are not the launcher's to list.
            const file_figures* seen = action == entry_action::leave ? listed(place.relative, last.listings) : nullptr;
            if (!players)
                unpacked.files.push_back({place.relative, entry.uncompressed_size,
                                          static_cast<std::uint32_t>(entry.crc), seen ? seen->written : 0});
        }
        progress.unpacked(static_cast<float>(index) / static_cast<float>(info.number_entry));
        close_entry(zip, action, written, entry);

        if (place.is_game && !pending.path.empty()) {
            game = place;
            game_file.path.swap(pending.path);
        } else if (!pending.path.empty()) {
            put_in_place(place);
            pending.path.clear();
        }
        if (index + 1 < info.number_entry && unzGoToNextFile(zip.handle) != UNZ_OK)
            fail(zip, "could not read next file");
    }
    if (!game_file.path.empty()) {
        put_in_place(game);
        game_file.path.clear();
    }
    zip.close();
    return unpacked;
}
