// The game archive built into the launcher: the whole ZIP file, byte for
// byte, in read-only data.
#pragma once

#include "payload_size.h"  // made by the build from the archive it embeds

extern "C" const unsigned char payload_archive[PAYLOAD_SIZE];

// The archive is written out and checked in pieces of this size, so that
// the loading window is answered in between: a few milliseconds each.
constexpr std::size_t PAYLOAD_PIECE = std::size_t(4) << 20;

// The length of the piece that begins at `at`: the last one may be shorter.
constexpr std::size_t payload_piece_at(std::size_t at)
{
    return PAYLOAD_SIZE - at < PAYLOAD_PIECE ? PAYLOAD_SIZE - at : PAYLOAD_PIECE;
}
