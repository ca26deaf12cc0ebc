// The game archive built into the launcher: the whole ZIP file, byte for
// byte, in read-only data.
#pragma once

#include "payload_size.h"  // made by the build from the archive it embeds

extern "C" const unsigned char payload_archive[PAYLOAD_SIZE];
