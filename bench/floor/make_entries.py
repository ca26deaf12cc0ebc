#!/usr/bin/env python3
"""The floor's unpacked archive: every entry of a ZIP file in archive order,
its name in the UTF-16 the wide Win32 calls take and its data inflated, so
that floor.exe has nothing left to do but the calls.

  bench/floor/make_entries.py ARCHIVE OUT

Little-endian, every part starting at a multiple of 8 bytes: u32 entry
count, u32 0; then per entry u32 kind (0 a file, 1 a folder, 2 the game's
executable), u32 name length in UTF-16 units counting its terminating zero,
u32 data size, u32 0, the name, the data.  Standard library only.
"""

import struct
import sys
import zipfile

FILE, FOLDER, GAME = 0, 1, 2
# The launcher's default game executable, the one the benchmark archive holds.
GAME_EXE = "vant.exe"


def padded(data):
    return data + b"\0" * (-len(data) % 8)


def entry(z, info):
    kind = FOLDER if info.is_dir() else GAME if info.filename.lower() == GAME_EXE else FILE
    data = b"" if kind == FOLDER else z.read(info)
    name = (info.filename + "\0").encode("utf-16-le")
    return struct.pack("<4I", kind, len(name) // 2, len(data), 0) + padded(name) + padded(data)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_entries.py ARCHIVE OUT")
    archive, out = sys.argv[1:]
    with zipfile.ZipFile(archive) as z, open(out, "wb") as f:
        infos = z.infolist()
        f.write(struct.pack("<2I", len(infos), 0))
        for info in infos:
            f.write(entry(z, info))


if __name__ == "__main__":
    main()
