#!/usr/bin/env python3
"""Write the header that gives the embedded archive's size, CRC-32, SHA-256
and entry count, and which of its entries are the player's files.

    payload_header.py ZIP HEADER [--player-file PATTERN]...

The launcher compares the CRC-32 with its embedded bytes before it writes
anything, so a launcher damaged on its way to the player says so instead of
installing a broken game. The SHA-256 names the archive in the record an
installation leaves, which a later launcher compares with its own. The
entry count bounds how large a record the launcher reads: the count of the
end-of-central-directory record, the one minizip walks the archive by. The
player's files are the file entries the patterns name (LAUNCHER_PLAYER_FILES,
as game_folder.py matches them), by their place in the central directory,
which is the order the launcher walks the archive in.
"""

import argparse
import hashlib
import struct
import sys
import zipfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from game_folder import player_file_matcher  # noqa: E402
from zip_format import END, END_SIG, LIMIT_16, EndRecord  # noqa: E402


def entry_count(zip_path):
    """The entry count of the archive's end-of-central-directory record,
    found as minizip finds it: the last one in the archive's final 64 KiB."""
    with open(zip_path, "rb") as f:
        f.seek(0, 2)
        size = f.tell()
        start = max(0, size - END.size - LIMIT_16)
        f.seek(start)
        tail = f.read()
    pos = tail.rfind(struct.pack("<I", END_SIG))
    if pos < 0 or pos + END.size > len(tail):
        sys.exit(f"{zip_path}: no end-of-central-directory record")
    return EndRecord._make(END.unpack_from(tail, pos)).entries


def player_entries(zip_path, patterns):
    """The places in the central directory of the file entries the
    patterns name, in order."""
    if not patterns:
        return []
    matches = player_file_matcher(patterns)
    with zipfile.ZipFile(zip_path) as z:
        return [i for i, info in enumerate(z.infolist()) if not info.filename.endswith("/") and matches(info.filename)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("zip", type=Path)
    ap.add_argument("header", type=Path)
    ap.add_argument("--player-file", action="append", default=[], metavar="PATTERN")
    args = ap.parse_args()
    zip_path, header = args.zip, args.header
    players = player_entries(zip_path, args.player_file)
    crc, size, sha = 0, 0, hashlib.sha256()
    with open(zip_path, "rb") as f:
        while chunk := f.read(1 << 20):
            crc = zlib.crc32(chunk, crc)
            sha.update(chunk)
            size += len(chunk)
    text = (f"// Made by the build from {zip_path}.\n#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"
            f"constexpr std::size_t PAYLOAD_SIZE = {size};\n"
            f"constexpr std::uint32_t PAYLOAD_CRC32 = 0x{crc:08x};\n"
            f"constexpr char PAYLOAD_SHA256[] = \"{sha.hexdigest()}\";\n"
            f"constexpr std::uint32_t PAYLOAD_ENTRIES = {entry_count(zip_path)};\n"
            f"// The player's files, by their place in the archive; the last is none.\n"
            f"constexpr std::uint32_t PAYLOAD_PLAYER_FILES[] = {{{''.join(f'{i}, ' for i in players)}0xffffffff}};\n")
    header.parent.mkdir(parents=True, exist_ok=True)
    header.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
