#include "install/extract_payload.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/state.h"
#include "install/entry_name.h"
#include "install/install_record.h"
#include "install/make_parents.h"
#include "install/update_in_place.h"
#include "ui/loading_window.h"

#include <unzip.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// Whether two paths name the same file, as the file system compares names.
bool same_file_name(const fs::path& a, const fs::path& b)
{
    std::wstring x = a.lexically_normal().native();
    std::wstring y = b.lexically_normal().native();
    return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The entry's name below the install directory. A name flagged as UTF-8 is
// read as UTF-8 whatever the code page; others in the code page, as the
// launcher's own paths are.
fs::path relative_name(archive& zip, const char* name, const unz_file_info& entry)
{
    constexpr uLong UTF8_FLAG = 1 << 11;
    UINT code_page = (entry.flag & UTF8_FLAG) ? CP_UTF8 : fs::code_page();
    try {
        return fs::to_path(name, code_page);
    } catch (const fs::conversion_error&) {
        fail(zip, "invalid entry name");
    }
}

void extract_folder(const fs::path& destination)
{
    if (fs::exists(destination))
        return;
    make_parents(destination);
    fs::create_directory(destination);
}

// Writes the current entry to `written`, its destination or another name
// beside it, and returns the number of bytes it holds.
uLong extract_file(archive& zip, std::ofstream& install_stream, const fs::path& destination, const fs::path& written,
                   char* buffer)
{
    if (unzOpenCurrentFile(zip.handle) != UNZ_OK)
        fail(zip, "could not open file");
    make_parents(destination);
    install_stream.open(written, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!install_stream.is_open())
        fail_in_entry(zip, "could not open destination file");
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
    }
    install_stream.close();
    if (!install_stream)
        fail_in_entry(zip, "could not write destination file");
    return size;
}

// A file entry as handled: whether its data was written, and where, and how
// many bytes that gave.
struct unpacked {
    bool written;
    uLong size;
    fs::path at;
};

// An update leaves a file that already holds the entry as it is, and writes
// one that it replaces beside its place, to be renamed over it once checked.
// A missing file is written in place (a rename apiece would double the time
// of a first start under Wine): until the record is written, no start takes
// the install for complete, and the next one checks that file again.
unpacked update_file(archive& zip, std::ofstream& install_stream, const fs::path& destination,
                     const unz_file_info& entry, char* buffer)
{
    on_disk found = file_state(destination, entry.uncompressed_size, entry.crc);
    if (found == on_disk::current)
        return {false, entry.uncompressed_size, destination};
    fs::path at = found == on_disk::missing ? destination : destination.parent_path() / fs::to_path(partial_name);
    return {true, extract_file(zip, install_stream, destination, at, buffer), at};
}

// Nothing is open after a folder or a file left as it was, so only a
// written file's result counts: a CRC mismatch shows here, and data that
// ends before its recorded size is as damaged, though minizip checks the
// CRC only at the end.
void close_entry(archive& zip, const unpacked& file, const unz_file_info& entry)
{
    int closed = unzCloseCurrentFile(zip.handle);
    if (file.written && closed != UNZ_OK)
        fail(zip, "error " + std::to_string(closed));
    if (file.written && file.size != entry.uncompressed_size)
        fail(zip, "error " + std::to_string(UNZ_CRCERROR));
}

}  // namespace

void extract_payload(std::ofstream& install_stream)
{
    archive zip{unzOpen64(temp_path.c_str())};
    unz_global_info info;
    if (unzGetGlobalInfo(zip.handle, &info) != UNZ_OK)
        fail(zip, "could not read file global info");

    // An update finds what the last installation wrote in its record, which
    // it sets aside: while the install changes, no record claims it.
    std::vector<fs::path> last_files;
    if (update_in_place)
        last_files = set_record_aside();
    std::vector<recorded_file> record;
    std::set<std::wstring> kept;

    // When installing from scratch, the game's executable is written under
    // another name and renamed into place after the last entry: while
    // exe_path is missing the next start installs again, so an interrupted
    // installation never runs as complete. It keeps the archive's name,
    // which may differ from exe_path in case. An update needs no such
    // order: the record, written last, decides.
    const fs::path data = fs::to_path(data_dir);
    const fs::path game = fs::to_path(exe_path);
    fs::path game_written;
    char name[ENTRY_NAME_SIZE];
    char buffer[COPY_SIZE];
    for (uLong index = 0; index < info.number_entry; ++index) {
        unz_file_info entry;
        if (unzGetCurrentFileInfo(zip.handle, &entry, name, ENTRY_NAME_SIZE, nullptr, 0, nullptr, 0) != UNZ_OK)
            fail(zip, "could not read file info");
        if (!is_safe_name(name, entry.size_filename))
            fail(zip, "invalid entry name");
        fs::path relative = relative_name(zip, name, entry);
        fs::path destination = fs::path(data) += relative.native();
        bool folder = name[std::strlen(name) - 1] == '/';
        bool is_game = same_file_name(folder ? destination.parent_path() : destination, game);
        // A folder there would make every later start take the game as
        // installed and fail to run it.
        if (folder && is_game)
            fail(zip, "invalid entry name");
        kept.insert(fs::folded((folder ? relative.parent_path() : relative).native()));
        unpacked file{false, 0, {}};
        if (folder) {
            extract_folder(destination);
        } else if (update_in_place) {
            record.push_back({fs::to_utf8(relative), entry.uncompressed_size, static_cast<std::uint32_t>(entry.crc)});
            file = update_file(zip, install_stream, destination, entry, buffer);
        } else {
            if (is_game)
                game_written = destination;
            fs::path at = is_game ? fs::path(destination) += L".partial" : destination;
            file = {true, extract_file(zip, install_stream, destination, at, buffer), at};
        }
        set_progress("Loading...", static_cast<float>(index) / static_cast<float>(info.number_entry));
        close_entry(zip, file, entry);
        if (update_in_place && file.written && file.at != destination)
            fs::rename(file.at, destination);
        if (index + 1 < info.number_entry && unzGoToNextFile(zip.handle) != UNZ_OK)
            fail(zip, "could not read next file");
    }
    if (!game_written.empty())
        fs::rename(fs::path(game_written) += L".partial", game_written);
    if (update_in_place)
        remove_left_over(last_files, kept);

    if (loading_window)
        DestroyWindow(loading_window);
    zip.close();
    fs::remove(fs::to_path(temp_path));
    // Last, once everything it names is in place.
    if (update_in_place)
        write_record(record);
}
