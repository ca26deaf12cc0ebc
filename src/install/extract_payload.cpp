#include "install/extract_payload.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/state.h"
#include "install/make_parents.h"
#include "ui/loading_window.h"

#include <unzip.h>

#include <cstring>
#include <string>

namespace {

constexpr uLong NAME_SIZE = 512;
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

// A name must stay below the install directory, in the archive's own form:
// '/' as the only separator, no root, no drive, no "..". A 512-byte name
// arrives cut and without its terminator.
bool is_safe_name(const char* name, uLong recorded_size)
{
    if (recorded_size >= NAME_SIZE || name[0] == '\0')
        return false;
    if (name[0] == '/' || std::strchr(name, '\\'))
        return false;
    bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    if (letter && name[1] == ':')
        return false;
    for (const char* element = name; element; element = std::strchr(element, '/')) {
        if (*element == '/')
            ++element;
        if (std::strncmp(element, "..", 2) == 0 && (element[2] == '/' || element[2] == '\0'))
            return false;
    }
    return true;
}

// Whether two paths name the same file, as the file system compares names.
bool same_file_name(const std::string& a, const std::string& b)
{
    std::wstring x = fs::to_path(a).lexically_normal().native();
    std::wstring y = fs::to_path(b).lexically_normal().native();
    return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
}

void extract_folder(const std::string& destination)
{
    if (fs::exists(fs::to_path(destination)))
        return;
    make_parents(fs::to_path(destination));
    fs::create_directory(fs::to_path(destination));
}

// Writes the current entry to `written`, its destination or another name
// beside it.
void extract_file(archive& zip, std::ofstream& install_stream, const std::string& destination,
                  const std::string& written, char* buffer)
{
    if (unzOpenCurrentFile(zip.handle) != UNZ_OK)
        fail(zip, "could not open file");
    make_parents(fs::to_path(destination));
    install_stream.open(fs::to_path(written), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!install_stream.is_open())
        fail_in_entry(zip, "could not open destination file");
    for (;;) {
        int count = unzReadCurrentFile(zip.handle, buffer, COPY_SIZE);
        if (count < 0)
            fail_in_entry(zip, "error " + std::to_string(count));
        if (count == 0)
            break;
        // A full disk shows here or when the close flushes the rest.
        if (!install_stream.write(buffer, count))
            fail_in_entry(zip, "could not write destination file");
    }
    install_stream.close();
    if (!install_stream)
        fail_in_entry(zip, "could not write destination file");
}

}  // namespace

void extract_payload(std::ofstream& install_stream)
{
    archive zip{unzOpen64(temp_path.c_str())};
    unz_global_info info;
    if (unzGetGlobalInfo(zip.handle, &info) != UNZ_OK)
        fail(zip, "could not read file global info");

    // The game's executable is written under another name and renamed into
    // place after the last entry: while exe_path is missing the next start
    // installs again, so an interrupted installation never runs as complete.
    const std::string exe_partial = exe_path + ".partial";
    bool exe_written = false;
    char name[NAME_SIZE];
    char buffer[COPY_SIZE];
    for (uLong index = 0; index < info.number_entry; ++index) {
        unz_file_info entry;
        if (unzGetCurrentFileInfo(zip.handle, &entry, name, NAME_SIZE, nullptr, 0, nullptr, 0) != UNZ_OK)
            fail(zip, "could not read file info");
        if (!is_safe_name(name, entry.size_filename))
            fail(zip, "invalid entry name");
        std::string destination = data_dir + name;
        bool folder = name[std::strlen(name) - 1] == '/';
        if (folder) {
            extract_folder(destination);
        } else {
            bool game = same_file_name(destination, exe_path);
            extract_file(zip, install_stream, destination, game ? exe_partial : destination, buffer);
            exe_written = exe_written || game;
        }
        set_progress("Loading...", static_cast<float>(index) / static_cast<float>(info.number_entry));
        // Nothing is open after a folder, so only a file's result counts:
        // it is where a CRC mismatch shows.
        int closed = unzCloseCurrentFile(zip.handle);
        if (!folder && closed != UNZ_OK)
            fail(zip, "error " + std::to_string(closed));
        if (index + 1 < info.number_entry && unzGoToNextFile(zip.handle) != UNZ_OK)
            fail(zip, "could not read next file");
    }
    if (exe_written)
        fs::rename(fs::to_path(exe_partial), fs::to_path(exe_path));

    if (loading_window)
        DestroyWindow(loading_window);
    zip.close();
    fs::remove(fs::to_path(temp_path));
}
