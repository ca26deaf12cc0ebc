#include "install/entry_name.h"

#include <cstring>
#include <string_view>

namespace {

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

// Windows opens a device for these names in any folder, whatever extension
// follows and whatever spaces precede it: "nul.txt" and "CON .log" included.
bool is_device_name(std::string_view element)
{
    std::string_view base = element.substr(0, element.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (same_text(base, device))
            return true;
    if (base.size() < 4 || !(same_text(base.substr(0, 3), "COM") || same_text(base.substr(0, 3), "LPT")))
        return false;
    std::string_view number = base.substr(3);
    // The superscripts one to three count as digits there, in UTF-8.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xc2\xb9"
        || number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Windows drops a trailing dot or space ("vant.exe." is vant.exe), and "."
// and ".." end in a dot too. An empty element ("a//b") would give one file
// two names.
bool is_safe_element(std::string_view element)
{
    if (element.empty())
        return false;
    if (element.back() == '.' || element.back() == ' ')
        return false;
    for (char c : element)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*\\", c))
            return false;
    return !is_device_name(element);
}

}  // namespace

// '/' is the only separator, so '\' and ':' (a drive, a data stream) are
// refused as characters; a leading '/' would start at the drive's root.
bool is_safe_name(const char* name, unsigned long recorded_size)
{
    if (recorded_size >= ENTRY_NAME_SIZE || name[0] == '\0' || name[0] == '/')
        return false;
    std::string_view rest(name);
    for (;;) {
        std::size_t slash = rest.find('/');
        if (!is_safe_element(rest.substr(0, slash)))
            return false;
        // A folder entry's name ends in its one '/'.
        if (slash == std::string_view::npos || slash + 1 == rest.size())
            return true;
        rest.remove_prefix(slash + 1);
    }
}

fs::path entry_path(const char* name, unsigned long recorded_size, unsigned long flags)
{
    constexpr unsigned long UTF8_FLAG = 1 << 11;
    if (!is_safe_name(name, recorded_size))
        return fs::path();
    try {
        return fs::to_path(name, (flags & UTF8_FLAG) ? CP_UTF8 : fs::code_page());
    } catch (const fs::conversion_error&) {
        return fs::path();
    }
}
