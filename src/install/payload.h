// The game archive built into the launcher: the whole ZIP file, byte for
// byte, in read-only data, and what the build measured of it. Each
// launcher's build defines these (payload.cpp, from the header it makes of
// the archive); the code that reads them is built once for every launcher.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" const unsigned char payload_archive[];
extern const std::size_t payload_size;          // the build's PAYLOAD_SIZE
extern const std::uint32_t payload_crc32;
extern const char* const payload_identity;      // the archive's SHA-256, in hex
extern const std::uint32_t payload_entries;     // as its end record counts them
// The places in the archive (its order) of the files that become the
// player's once installed: written when missing, else left as the player
// has them, and never recorded as the launcher's. Ascending, ended by
// UINT32_MAX.
extern const std::uint32_t* const payload_player_files;

// An archive in memory, as the checks read it: the launcher's own, or one
// a test gives them.
struct archive_bytes {
    const unsigned char* data;
    std::size_t size;
};

inline archive_bytes embedded_archive()
{
    return {payload_archive, payload_size};
}

// The archive is written out and checked in pieces of this size, so that
// the loading window is answered in between: a few milliseconds each.
constexpr std::size_t PAYLOAD_PIECE = std::size_t(4) << 20;

// The length of the piece of an archive of `size` bytes that begins at
// `at`: the last one may be shorter.
constexpr std::size_t piece_at(std::size_t size, std::size_t at)
{
    return size - at < PAYLOAD_PIECE ? size - at : PAYLOAD_PIECE;
}
