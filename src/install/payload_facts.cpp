// The facts of the archive, as the build writes them into each launcher
// after linking it. Nothing else lives in this file: code that saw these
// zeros could fold them into its instructions, where the build would not
// find them.
#include "install/payload.h"

#include <cstddef>

extern const payload_facts built_payload = {"Payload facts 1", 0, 0, 0, 0, 0, {}};

// payload/attach_payload.py writes the struct by these places.
static_assert(offsetof(payload_facts, offset) == 16 && offsetof(payload_facts, size) == 24
                  && offsetof(payload_facts, entries) == 32 && offsetof(payload_facts, player_files) == 40
                  && offsetof(payload_facts, crc32) == 44 && offsetof(payload_facts, sha256) == 48,
              "the build writes the facts where attach_payload.py lays them out");
