// What the unit and the end-to-end tests share: where the build put the
// programs, files read and written whole, and text as the tests compare it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The folder holding the test programs, the launchers and vant.exe.
inline std::wstring build_dir()
{
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    return std::filesystem::path(module).parent_path().wstring();
}

inline std::string utf8(const std::wstring& wide)
{
    int count = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(count, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), count, nullptr, nullptr);
    return text;
}

inline std::wstring wide(const std::string& utf8)
{
    int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(count, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), count);
    return text;
}

// The system's text for a Windows error code, without its line break.
inline std::wstring system_text(DWORD code)
{
    wchar_t text[512] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512, nullptr);
    std::wstring result = text;
    while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r'))
        result.pop_back();
    return result;
}

// A system text as the launcher shows it: each of its inserts ("%1", "%2")
// filled with `name`.
inline std::wstring filled(std::wstring text, const std::wstring& name)
{
    for (const wchar_t* insert : {L"%1", L"%2"})
        for (size_t at = text.find(insert); at != std::wstring::npos; at = text.find(insert, at + name.size()))
            text.replace(at, 2, name);
    return text;
}

// The whole file, "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes the file anew, with the folders on its way.
inline void write_file(const std::filesystem::path& file, const std::string& bytes)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + utf8(file.wstring()));
}

inline bool file_exists(const std::filesystem::path& file)
{
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The Linux path of an absolute path on drive Z: (the Linux root).
inline std::wstring in_linux(std::wstring path)
{
    if (path.size() < 3 || (path[0] != L'Z' && path[0] != L'z') || path[1] != L':')
        throw std::runtime_error("not a path on drive Z: " + utf8(path));
    path.erase(0, 2);
    for (wchar_t& c : path)
        if (c == L'\\')
            c = L'/';
    return path;
}

// Runs a Linux program and waits until `done` holds: Wine hands back
// before a Linux program is done, so its end cannot be waited for.
template <class Done>
void run_linux(const wchar_t* program, std::wstring command, Done done, const std::string& failure)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        throw std::runtime_error("cannot start " + utf8(program));
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    for (int waited = 0; !done(); waited += 10) {
        if (waited > 10000)
            throw std::runtime_error(failure);
        Sleep(10);
    }
}

// A symbolic link at `link` to the folder `target`, both absolute paths on
// drive Z:. Wine's CreateSymbolicLinkW makes none, but Wine shows a Linux
// link to a folder as a reparse point, as Windows shows its own links and
// junctions, so Linux's ln makes it. A link left at `link` by an earlier
// run is replaced: Wine's RemoveDirectoryW on it removes the folder it
// leads to instead.
inline void make_folder_link(const std::wstring& link, const std::wstring& target)
{
    run_linux(L"Z:\\bin\\ln", L"ln -sfn \"" + in_linux(target) + L"\" \"" + in_linux(link) + L"\"",
              [&] { return file_exists(link); }, "ln made no link at " + utf8(link));
}

// Whether a link to a folder lies anywhere below `folder`.
inline bool holds_a_link(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool linked = false;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            linked = true;
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            linked = holds_a_link(folder + L"\\" + name);
    } while (!linked && FindNextFileW(search, &found));
    FindClose(search);
    return linked;
}

// Removes what an earlier test or run left at `top`. Read-only files are
// made writable first: Windows removes none as they are. A tree with a
// link in it goes by Linux's rm, which removes the link and nothing behind
// it: the run time's remove_all empties the folder behind a link and then
// spins on the link for good. So does a tree the Windows way cannot
// remove: Wine does not show a link whose folder is gone at all.
inline void remove_tree(const std::filesystem::path& top)
{
    namespace stdfs = std::filesystem;
    if (!holds_a_link(top.wstring())) {
        std::error_code ignored, failed;
        stdfs::permissions(top, stdfs::perms::owner_write, stdfs::perm_options::add, ignored);
        for (const auto& entry : stdfs::recursive_directory_iterator(top, ignored))
            stdfs::permissions(entry.path(), stdfs::perms::owner_write, stdfs::perm_options::add, ignored);
        stdfs::remove_all(top, failed);
        if (!failed)
            return;
    }
    run_linux(L"Z:\\bin\\rm", L"rm -rf \"" + in_linux(top.wstring()) + L"\"", [&] { return !file_exists(top); },
              "rm left " + utf8(top.wstring()));
}
