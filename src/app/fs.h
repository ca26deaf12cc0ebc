// The file-system operations the launcher needs, over the wide Win32 file
// functions, with the standard library's semantics: a failure throws
// fs::error, whose what() is the operation's text (app/messages.h), as in
//     create_directory: Access is denied.: "./!QMSH_data/sound/"
// Narrow path text converts with the file-system code page, exactly or not
// at all (fs::conversion_error, code ERROR_NO_UNICODE_TRANSLATION).
#pragma once

#include "app/messages.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs {

using path = std::filesystem::path;

class error : public std::filesystem::filesystem_error {
public:
    // `operation`: the operation's message (message::create_directory and
    // the like); `advice`, when there is any, ends the text (see
    // write_advice).
    error(message operation, const path& p, DWORD code, const std::string& advice = "");
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

class conversion_error : public std::system_error {
public:
    conversion_error();
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

// A handle of the file functions (CreateFileW and the like), closed when it
// goes; INVALID_HANDLE_VALUE or null when the call failed.
struct handle {
    HANDLE value;
    ~handle()
    {
        if (value && value != INVALID_HANDLE_VALUE)
            CloseHandle(value);
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
};

// A search of FindFirstFileW, closed when it goes.
struct find_handle {
    HANDLE value;
    ~find_handle()
    {
        if (value != INVALID_HANDLE_VALUE)
            FindClose(value);
    }
    find_handle(const find_handle&) = delete;
    find_handle& operator=(const find_handle&) = delete;
};

// UTF-8 when the C run time's locale is UTF-8, else the ANSI code page, or
// the OEM one when the file functions are in OEM mode: UTF-8 too for the
// launcher, whose manifest asks for it.
UINT code_page();
path to_path(const std::string& narrow);
path to_path(const std::string& narrow, UINT code_page);
std::string to_narrow(const path& p);
// For messages only: characters the code page lacks become its default one.
std::string to_narrow_lossy(const path& p);
std::string to_utf8(const path& p);
// The text as Windows compares file names, without regard to case.
std::wstring folded(const std::wstring& name);
// Whether two paths name the same file: both normalised, then compared as
// Windows compares names, without regard to case.
bool same_file_name(const path& a, const path& b);
// The system's description of a Windows error code, without its line
// break, with `name` (what the failure is about, as the player reads it)
// wherever the description has a place for one ("%1").
std::string system_text(DWORD code, const std::string& name);
// The same for a failure on the path whose text is `name`, which stands
// there quoted, as the message names it.
std::string reason_naming(DWORD code, const std::string& name);
// What ends a failure's text, from its ": ", when Windows refused with
// `code` to make the folder or file `p` because the folder it goes in is
// closed to the launcher (read-only, on a disc, Program Files): what the
// player can do. "" for any other failure, and when something stands at `p`
// already (a folder where a file goes): that refusal is its own.
std::string write_advice(DWORD code, const path& p);
// The text of open_for_writing's failure with `code` to open `p`:
//     could not open destination file
// then write_advice; or, when other programs held the file to the end,
//     could not open destination file: <reason>: "<p>"
// then held_advice.
std::string open_failure(DWORD code, const path& p);

// Other programs hold the files the launcher has just written, or is about
// to replace: a virus scanner, a search indexer, a backup or sync agent
// looking at a new file, the game itself still running. Such a refusal
// passes, so the operations below that another program's open file can
// refuse (remove, remove_all, remove_empty_folder, open_for_writing,
// rename) try again, with pauses that grow from a few milliseconds to half
// a second, for at most HELD_LIMIT_MS in all. Past that, the failure's text
// ends with held_advice.
constexpr DWORD HELD_LIMIT_MS = 30000;
// Called between the tries of a waiting operation, every 50 ms at most,
// with the path the operation names and how long it has waited; null for
// nothing. The installation shows the player what it waits for.
extern void (*while_held)(const path& p, DWORD waited_ms);
// Whether `code` is a refusal that passes once another program lets go of
// the file: a sharing or lock violation, a mapped file, and, where
// `denied_too` (a file of the launcher's own, or one it replaces, is
// there), access denied, which Windows says of a file another program
// still holds that is being deleted or replaced.
bool is_held(DWORD code, bool denied_too);
// What ends the failure's text when `p` stayed held: which programs have
// it open, where Windows can tell (its Restart Manager), and what the
// player can do.
std::string held_advice(const path& p);
// Whether a file (no folder) stands at `p`, or something Windows will not
// even show: a file being deleted while another program holds it.
bool file_stands_at(const path& p);
// The tries of one operation on `p`:
//     do code = attempt(); while (wait.again(code));
// again() is false once `code` is success or a refusal that does not pass,
// or the limit is reached; else it waits the next pause, calling
// while_held, and is true.
struct held_wait {
    const path& p;
    bool denied_too;
    DWORD waited_ms = 0;
    DWORD pause_ms = 4;
    bool again(DWORD code);
};

// A reparse point stands for another named thing (a symbolic link, a
// junction, a mount point: its tag is a name surrogate) or only changes how
// the file is stored (a cloud placeholder of a sync folder, a deduplicated
// or compressed file: an ordinary file or folder to the launcher). Wine
// shows its own links with the reparse attribute and no tag.
bool is_link(DWORD attributes, DWORD reparse_tag);
// The same for the thing at `p` whose attributes are `attributes`: its tag
// is asked only when the attribute is set.
bool is_link_at(const path& p, DWORD attributes);

// A thing in a folder, as the folder's listing shows it.
struct folder_item {
    std::wstring name;
    DWORD attributes;
    DWORD reparse_tag;      // for a reparse point (see is_link)
    std::uint64_t size;     // a file's
    std::uint64_t written;  // the last-write time, 100 ns ticks since 1601
};
// Adds to `items` each thing in the folder `p` ("." and ".." left out),
// from one listing of it without short names, in the file system's order:
// true once all are in, false when there is no folder `p` (nothing there,
// or a file). A failure to list throws fs::error, whatever it added before.
bool list_folder(const path& p, std::vector<folder_item>& items);

bool exists(const path& p);
bool remove(const path& p);
std::uintmax_t remove_all(const path& p);
// A failure to make a folder that Windows refused ends with write_advice.
bool create_directory(const path& p);
// Removes the folder `p` when it is empty: false when it is not, or cannot
// be removed.
bool remove_empty_folder(const path& p);
// Opens `stream` on `p` to write it anew: ERROR_SUCCESS, or the Windows
// error of the failed open.
DWORD open_for_writing(std::ofstream& stream, const path& p);
// Replaces a file already at `to`, a read-only one too; a failure names
// `to`, the real name that the player sees (`from` is the launcher's own
// temporary one).
void rename(const path& from, const path& to);
path absolute(const path& p);
// The path every file call is made with: absolute, from the working
// directory (start_dir: the launcher never leaves it), behind "\\?\"
// ("\\?\UNC\" for a share), which lifts the MAX_PATH limit that Windows
// keeps for a relative path even where long paths are enabled. Messages
// name the path as given. Empty, "\\?\" and "\\.\" paths stay as they are.
path long_form(const path& p);

// Narrow text must go through to_path: std::filesystem's own conversion
// uses another code page.
bool exists(const std::string&) = delete;
bool remove(const std::string&) = delete;
std::uintmax_t remove_all(const std::string&) = delete;
bool create_directory(const std::string&) = delete;
DWORD open_for_writing(std::ofstream&, const std::string&) = delete;
void rename(const std::string&, const std::string&) = delete;
path absolute(const std::string&) = delete;
path long_form(const std::string&) = delete;

}  // namespace fs
