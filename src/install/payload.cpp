#include "install/payload.h"

#include "app/exce.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

// The view of the launcher's own file: the archive is read from it until
// it is written out.
const unsigned char* file_view = nullptr;
std::vector<std::uint32_t> player_places;

std::wstring own_file_name()
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length < name.size()) {
            name.resize(length);
            return name;
        }
        name.resize(name.size() * 2);
    }
}

std::uint64_t appended_end()
{
    return built_payload.offset + built_payload.size + 4 * std::uint64_t(built_payload.player_files);
}

// The whole file is mapped: a view must begin at a multiple of 64 KiB,
// and the image before the archive costs only address space.
const unsigned char* map_own_file()
{
    HANDLE file = CreateFileW(own_file_name().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size{};
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size))
        size.QuadPart = 0;
    if (std::uint64_t(size.QuadPart) < appended_end()) {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        throw exce(message::cut_off_launcher, std::to_string(size.QuadPart), "", std::to_string(appended_end()));
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    const void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (mapping)
        CloseHandle(mapping);
    if (!view)
        throw exce(message::cut_off_launcher, "0", "", std::to_string(appended_end()));
    return static_cast<const unsigned char*>(view);
}

}  // namespace

archive_bytes appended_bytes()
{
    if (!file_view)
        file_view = map_own_file();
    return {file_view + built_payload.offset, static_cast<std::size_t>(appended_end() - built_payload.offset)};
}

archive_bytes embedded_archive()
{
    return {appended_bytes().data, static_cast<std::size_t>(built_payload.size)};
}

// The places follow the archive as 32-bit little-endian numbers, at any
// alignment.
const std::uint32_t* payload_player_files()
{
    if (player_places.empty()) {
        const unsigned char* at = embedded_archive().data + built_payload.size;
        for (std::uint32_t i = 0; i < built_payload.player_files; ++i, at += 4)
            player_places.push_back(at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t(at[3]) << 24);
        player_places.push_back(UINT32_MAX);
    }
    return player_places.data();
}

void release_payload()
{
    payload_player_files();
    if (file_view)
        UnmapViewOfFile(file_view);
    file_view = nullptr;
}
