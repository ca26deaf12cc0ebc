#!/usr/bin/env python3
"""Measure the archive a launcher carries: its size, CRC-32, SHA-256 and
entry count, and which of its entries are the player's files.

    payload_facts.py ZIP FACTS [--player-file PATTERN]...

Writes FACTS, which attach_payload.py writes into each launcher of this
archive. The launcher compares the CRC-32 with what it carries before it
writes anything, so a launcher damaged on its way to the player says so
instead of installing a broken game; it covers the archive and the list of
player's files after it. The SHA-256 names the archive in the record an
installation leaves, which a later launcher compares with its own. The
entry count bounds how large a record the launcher reads: the count of the
end record minizip walks the archive by (the ZIP64 one where there is one).
The player's files are the file entries the patterns name
(LAUNCHER_PLAYER_FILES, as game_folder.py matches them), by their place in
the central directory, which is the order the launcher walks the archive in.
"""

import argparse
import hashlib
import json
import struct
import sys
import zipfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from game_folder import player_file_matcher  # noqa: E402
from zip_format import END, END_SIG, LIMIT_16, EndRecord, zip64_end  # noqa: E402



def entry_count(zip_path):
    """The entry count the archive's end records give, found as minizip
    finds them: the last end record in the archive's final 64 KiB, and the
    ZIP64 one its locator points at."""
    with open(zip_path, "rb") as f:
        size = f.seek(0, 2)
        start = max(0, size - END.size - LIMIT_16)
        f.seek(start)
        tail = f.read()
        pos = tail.rfind(struct.pack("<I", END_SIG))
        if pos < 0 or pos + END.size > len(tail):
            sys.exit(f"{zip_path}: no end-of-central-directory record")
        zip64 = zip64_end(f, start + pos)
    return zip64.entries if zip64 else EndRecord._make(END.unpack_from(tail, pos)).entries


def player_entries(zip_path, patterns):
    """The places in the central directory of the file entries the
    patterns name, in order."""
    if not patterns:
        return []
    matches = player_file_matcher(patterns)
    with zipfile.ZipFile(zip_path) as z:
        return [i for i, info in enumerate(z.infolist()) if not info.filename.endswith("/") and matches(info.filename)]


def player_bytes(players):
    """The places as they follow the archive in the launcher."""
    return b"".join(struct.pack("<I", i) for i in players)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("zip", type=Path)
    ap.add_argument("facts", type=Path)
    ap.add_argument("--player-file", action="append", default=[], metavar="PATTERN")
    args = ap.parse_args()
    players = player_entries(args.zip, args.player_file)
    crc, size, sha = 0, 0, hashlib.sha256()
    with open(args.zip, "rb") as f:
        while chunk := f.read(1 << 20):
            crc = zlib.crc32(chunk, crc)
            sha.update(chunk)
            size += len(chunk)
    facts = {"size": size, "crc32": zlib.crc32(player_bytes(players), crc), "sha256": sha.hexdigest(),
             "entries": entry_count(args.zip), "players": players}
    args.facts.parent.mkdir(parents=True, exist_ok=True)
    args.facts.write_text(json.dumps(facts, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
