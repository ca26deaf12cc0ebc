// The game archive built into the launcher: the whole ZIP file, byte for
// byte, in read-only data.
#pragma once

#include "payload_size.h"  // made by the build from the archive it embeds

extern "C" const unsigned char payload_archive[PAYLOAD_SIZE];

// The archive is written out and checked in pieces of this size, so that
// the loading window is answered in between: a few milliseconds each.
constexpr unsigned long PAYLOAD_PIECE = 4ul << 20;
