#!/usr/bin/env python3
"""Write the header that gives the embedded archive's size, CRC-32 and SHA-256.

    payload_header.py ZIP HEADER

The launcher compares the CRC-32 with its embedded bytes before it writes
anything, so a launcher damaged on its way to the player says so instead of
installing a broken game. The SHA-256 names the archive in the record an
installation leaves, which a later launcher compares with its own.
"""

import hashlib
import sys
import zlib
from pathlib import Path


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: payload_header.py ZIP HEADER")
    zip_path, header = Path(sys.argv[1]), Path(sys.argv[2])
    crc, size, sha = 0, 0, hashlib.sha256()
    with open(zip_path, "rb") as f:
        while chunk := f.read(1 << 20):
            crc = zlib.crc32(chunk, crc)
            sha.update(chunk)
            size += len(chunk)
    text = (f"// Made by the build from {zip_path}.\n#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"
            f"constexpr std::size_t PAYLOAD_SIZE = {size};\n"
            f"constexpr std::uint32_t PAYLOAD_CRC32 = 0x{crc:08x};\n"
            f"constexpr char PAYLOAD_SHA256[] = \"{sha.hexdigest()}\";\n")
    header.parent.mkdir(parents=True, exist_ok=True)
    header.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
