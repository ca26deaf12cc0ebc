// Narrow and wide path text, and the texts of file-system failures.
#include "app/fs.h"

#include <locale.h>

namespace fs {

UINT code_page()
{
    if (___lc_codepage_func() == CP_UTF8)
        return CP_UTF8;
    // By number: UTF-8 takes other flags than the code pages of old, and
    // CP_ACP would hide that the manifest made the ANSI code page UTF-8.
    return AreFileApisANSI() ? GetACP() : GetOEMCP();
}

path to_path(const std::string& narrow)
{
    return to_path(narrow, code_page());
}

path to_path(const std::string& narrow, UINT cp)
{
    if (narrow.empty())
        return path();
    int size = static_cast<int>(narrow.size());
    int count = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, narrow.data(), size, nullptr, 0);
    if (count == 0)
        throw conversion_error();
    std::wstring wide(count, L'\0');
    MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, narrow.data(), size, wide.data(), count);
    return path(std::move(wide));
}

// UTF-8 takes no default character: invalid input (a lone surrogate) is
// the only thing it cannot hold, and WC_ERR_INVALID_CHARS reports it.
static std::string narrow_text(const std::wstring& wide, UINT cp, bool exact, bool* defaulted)
{
    if (wide.empty())
        return std::string();
    DWORD flags = cp == CP_UTF8 ? (exact ? WC_ERR_INVALID_CHARS : 0) : WC_NO_BEST_FIT_CHARS;
    BOOL used = FALSE;
    BOOL* used_default = cp == CP_UTF8 ? nullptr : &used;
    int size = static_cast<int>(wide.size());
    int count = WideCharToMultiByte(cp, flags, wide.data(), size, nullptr, 0, nullptr, used_default);
    if (count == 0)
        throw conversion_error();
    std::string narrow(count, '\0');
    WideCharToMultiByte(cp, flags, wide.data(), size, narrow.data(), count, nullptr, used_default);
    *defaulted = used != FALSE;
    return narrow;
}

// Wine substitutes unrepresentable characters even with WC_NO_BEST_FIT_CHARS
// and tells only through the used-default flag, so the flag decides.
std::string to_narrow(const path& p)
{
    bool defaulted = false;
    std::string narrow = narrow_text(p.native(), code_page(), true, &defaulted);
    if (defaulted)
        throw conversion_error();
    return narrow;
}

std::string to_narrow_lossy(const path& p)
{
    bool defaulted;
    try {
        return narrow_text(p.native(), code_page(), false, &defaulted);
    } catch (const conversion_error&) {
        return "?";
    }
}

std::string to_utf8(const path& p)
{
    bool defaulted;
    return narrow_text(p.native(), CP_UTF8, true, &defaulted);
}

bool same_file_name(const path& a, const path& b)
{
    std::wstring x = a.lexically_normal().native();
    std::wstring y = b.lexically_normal().native();
    return CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring folded(const std::wstring& name)
{
    std::wstring upper(name.size(), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()), upper.data(),
                  static_cast<int>(upper.size()), nullptr, nullptr, 0);
    return upper;
}

// Where the insert that begins at text[at] ("%1", "%12", "%2!s!") ends:
// `at` itself when none begins there.
static size_t insert_end(const std::string& text, size_t at)
{
    size_t end = at + 1;
    if (text[at] != '%' || end >= text.size() || text[end] < '1' || text[end] > '9')
        return at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    size_t format_end = end < text.size() && text[end] == '!' ? text.find('!', end + 1) : std::string::npos;
    return format_end == std::string::npos ? end : format_end + 1;
}

// Each insert gets the one thing the launcher knows: the name of what
// failed. FormatMessage itself would fill them from arguments of the number
// and types the text names, which for a code the launcher did not choose
// it cannot know, so the text comes with its inserts as they are and "%%"
// still standing for one percent sign.
static std::string filled(const std::string& text, const std::string& name)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = insert_end(text, at);
        if (end != at) {
            out += name;
            at = end;
        } else if (text.compare(at, 2, "%%") == 0) {
            out += '%';
            at += 2;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string system_text(DWORD code, const std::string& name)
{
    char* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text =
        length ? std::string(buffer, length) : message_text(message::unknown_reason, "", "", std::to_string(code));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return filled(text, name);
}

std::string reason_naming(DWORD code, const std::string& name)
{
    return system_text(code, "\"" + name + "\"");
}

// A read-only medium says so; a read-only folder, Program Files without
// elevation and a folder whose rights shut the player out deny access.
std::string write_advice(DWORD code, const path& p)
{
    if (code != ERROR_ACCESS_DENIED && code != ERROR_WRITE_PROTECT)
        return "";
    if (GetFileAttributesW(long_form(p).c_str()) != INVALID_FILE_ATTRIBUTES)
        return "";
    return message_text(message::not_writable);
}

std::string open_failure(DWORD code, const path& p)
{
    std::string name = to_narrow_lossy(p);
    if (!is_held(code, file_stands_at(p)))
        return message_text(message::could_not_open_destination, name) + write_advice(code, p);
    return message_text(message::held_destination, name, reason_naming(code, name)) + held_advice(p);
}

static std::error_code windows_code(DWORD code)
{
    return std::error_code(static_cast<int>(code), std::system_category());
}

// The standard library's own text goes unread: what() is the message's.
error::error(message operation, const path& p, DWORD code, const std::string& advice)
    : std::filesystem::filesystem_error("", p, windows_code(code))
{
    std::string name = to_narrow_lossy(p);
    text = message_text(operation, name, reason_naming(code, name)) + advice;
}

conversion_error::conversion_error()
    : std::system_error(windows_code(ERROR_NO_UNICODE_TRANSLATION)),
      text(message_text(message::unconvertible_name, "", system_text(ERROR_NO_UNICODE_TRANSLATION, "")))
{
}

}  // namespace fs
