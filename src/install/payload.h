// The game archive the build attached to the launcher: appended to the
// program file after its image, with what the build measured of it written
// into the image (built_payload). The archive is read as one read-only
// array, a view of the launcher's own file; the code that reads it is built
// once for every launcher.
#pragma once

#include <cstddef>
#include <cstdint>

// What the build measured of the archive, written into the image after it
// was linked: a change of the game links nothing again. The build finds
// the struct by its marker; the launcher finds the archive by `offset`.
struct payload_facts {
    char marker[16];
    std::uint64_t offset;        // where the archive begins in the launcher's file
    std::uint64_t size;          // its length: the build's PAYLOAD_SIZE
    std::uint64_t entries;       // as its end record counts them
    std::uint32_t player_files;  // how many places follow the archive
    // Of everything appended, the archive and the places after it, so that
    // a launcher damaged on its way to the player says so.
    std::uint32_t crc32;
    char sha256[65];             // the archive's, in hex: it names the archive in the record
};
extern const payload_facts built_payload;

inline const std::uint64_t& payload_size = built_payload.size;
inline const std::uint32_t& payload_crc32 = built_payload.crc32;
inline const char* const payload_identity = built_payload.sha256;
inline const std::uint64_t& payload_entries = built_payload.entries;

// An archive in memory, as the checks read it: the launcher's own, or one
// a test gives them.
struct archive_bytes {
    const unsigned char* data;
    std::size_t size;
};

// The launcher's archive, mapped read-only from its own file on the first
// call and until release_payload. Raises exce when the file ends before it
// (a download cut short); nothing has been written then.
archive_bytes embedded_archive();

// The archive and the places after it, as their CRC-32 covers them.
archive_bytes appended_bytes();

// The places in the archive (its order) of the files that become the
// player's once installed: written when missing, else left as the player
// has them, and never recorded as the launcher's. Ascending, ended by
// UINT32_MAX.
const std::uint32_t* payload_player_files();

// Lets go of the view of the launcher's own file once the archive is
// written out; the player's places stay read. Under Wine the first start
// of a 1 GB game took 8 % longer while the view stayed, all of it in the
// unpacking.
void release_payload();

// The archive is written out and checked in pieces of this size, so that
// the loading window is answered in between: a few milliseconds each.
constexpr std::size_t PAYLOAD_PIECE = std::size_t(4) << 20;

// The length of the piece of an archive of `size` bytes that begins at
// `at`: the last one may be shorter.
constexpr std::size_t piece_at(std::size_t size, std::size_t at)
{
    return size - at < PAYLOAD_PIECE ? size - at : PAYLOAD_PIECE;
}
