#!/usr/bin/env python3
"""Make a launcher of its linked program and its game: the archive is
appended to the program, and what payload_facts.py measured of it is
written into the program, where the launcher reads it.

    attach_payload.py PROGRAM ZIP FACTS LAUNCHER

The program is linked once for its code and settings, whatever the game:
a new archive only makes the launcher again, a matter of copying it. The
archive goes after the program's image, where Windows loads nothing of it;
the launcher maps it from its own file. The place for the facts is the one
struct of the program that begins with its marker (src/install/payload.h).
"""

import argparse
import json
import os
import shutil
import struct
import sys
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from payload_facts import player_bytes  # noqa: E402
from zip_format import MAX_LAUNCHER_FILE  # noqa: E402

# struct payload_facts as the x86-64 compilers lay it out.
MARKER = b"Payload facts 1\0"
FACTS = struct.Struct("<16sQQQII65s")


def facts_place(program):
    """Where the facts go in the program's bytes."""
    at = program.find(MARKER)
    if at < 0 or program.find(MARKER, at + 1) >= 0:
        sys.exit("attach_payload.py: the program has no single place for the archive's facts "
                 f"({program.count(MARKER)} found): is it a launcher?")
    return at


def pe_checksum_at(program):
    """Where the PE header's checksum lies in the program."""
    return struct.unpack_from("<I", program, 0x3C)[0] + 24 + 64


def attach(program_path, zip_path, facts, out):
    program = bytearray(Path(program_path).read_bytes())
    size = os.path.getsize(zip_path)
    if size != facts["size"]:
        sys.exit(f"attach_payload.py: {zip_path} is {size} bytes, not the {facts['size']} it was measured at")
    players = player_bytes(facts["players"])
    # A signature's table begins at a multiple of 8 bytes: the padding is
    # the launcher's own, so that signing only adds to it.
    padding = bytes(-(len(program) + size + len(players)) % 8)
    total = len(program) + size + len(players) + len(padding)
    if total > MAX_LAUNCHER_FILE:
        sys.exit(f"attach_payload.py: the launcher would be {total} bytes, more than the {MAX_LAUNCHER_FILE} "
                 "bytes (4 GiB less 64 KiB) a launcher may have: Windows runs no program of 4 GiB or more, "
                 "and its signature must fit; ship fewer or smaller files")
    # The linker's checksum covered the program alone. Windows checks it
    # only for drivers and system libraries; 0 says there is none, where a
    # stale one would be wrong, and a new one costs a pass over the game.
    struct.pack_into("<I", program, pe_checksum_at(program), 0)
    at = facts_place(program)
    program[at:at + FACTS.size] = FACTS.pack(MARKER, len(program), size, facts["entries"], len(facts["players"]),
                                             facts["crc32"], facts["sha256"].encode())
    # A half-written launcher must never look finished to the build.
    tmp = out.with_name(out.name + ".tmp")
    try:
        with open(tmp, "wb") as f, open(zip_path, "rb") as archive:
            f.write(program)
            shutil.copyfileobj(archive, f, 16 << 20)
            f.write(players + padding)
            if f.tell() != total:
                sys.exit(f"attach_payload.py: {zip_path} changed while it was copied")
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    os.chmod(tmp, os.stat(program_path).st_mode & 0o777)
    os.replace(tmp, out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("program", type=Path)
    ap.add_argument("zip", type=Path)
    ap.add_argument("facts", type=Path)
    ap.add_argument("launcher", type=Path)
    args = ap.parse_args()
    attach(args.program, args.zip, json.loads(args.facts.read_text(encoding="utf-8")), args.launcher)


if __name__ == "__main__":
    main()
