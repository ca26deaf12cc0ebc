// Built for each launcher around its archive: everything else is built once.
#include "install/payload.h"

#include "payload_size.h"  // made by the build from the archive it embeds

const std::size_t payload_size = PAYLOAD_SIZE;
const std::uint32_t payload_crc32 = PAYLOAD_CRC32;
const char* const payload_identity = PAYLOAD_SHA256;
const std::uint32_t payload_entries = PAYLOAD_ENTRIES;
const std::uint32_t* const payload_player_files = PAYLOAD_PLAYER_FILES;

// The archive goes in as it is, straight from its file.
asm(".section .rdata,\"dr\"\n"
    ".globl payload_archive\n"
    ".balign 16\n"
    "payload_archive:\n"
    ".incbin \"" PAYLOAD_FILE "\"\n"
    ".text\n");
