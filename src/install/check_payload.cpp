#include "install/check_payload.h"

#include "app/exce.h"
#include "install/payload.h"

#include <zlib.h>

void check_payload()
{
    if (crc32_z(0, payload_archive, PAYLOAD_SIZE) != PAYLOAD_CRC32)
        throw exce("the game archive in this launcher is damaged: download it again");
}
