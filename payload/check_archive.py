#!/usr/bin/env python3
"""Check that a ZIP archive is fit to be built into the launcher.

The launcher unpacks with minizip below the player's folder, so the archive
must be plain single-disk ZIP without ZIP64 or encryption, use only stored
or deflated entries, keep every name inside the target folder, and hold the
game and its map.  The records are read here byte by byte: zipfile forgives
much that the launcher should never meet.
"""

import argparse
import re
import struct
import sys

LOCAL = struct.Struct("<IHHHHHIIIHH")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
END = struct.Struct("<IHHHHIIH")
LOCAL_SIG, CENTRAL_SIG, END_SIG = 0x04034B50, 0x02014B50, 0x06054B50
ZIP64_END_SIG, ZIP64_LOCATOR_SIG = 0x06064B50, 0x07064B50
ZIP64_EXTRA = 0x0001
MAX_NAME = 511


class Broken(Exception):
    """The archive cannot be read far enough to check its entries."""


def find_end(data):
    """Offset of the end-of-central-directory record, which must close the file."""
    pos = len(data) - END.size
    if pos >= 0 and struct.unpack_from("<I", data, pos)[0] == END_SIG:
        if END.unpack_from(data, pos)[7]:
            raise Broken("end-of-central-directory record gives a comment length "
                         "but the file ends there")
        return pos
    pos = data.rfind(b"PK\x05\x06", max(0, len(data) - END.size - 0xFFFF))
    if pos < 0 or pos + END.size > len(data):
        raise Broken("no end-of-central-directory record: not a ZIP archive")
    if END.unpack_from(data, pos)[7]:
        raise Broken("archive comment not allowed")
    raise Broken(f"{len(data) - pos - END.size} trailing bytes after the "
                 "end-of-central-directory record")


def name_problem(name):
    if not name:
        return "empty entry name"
    if len(name) > MAX_NAME:
        return f"entry name of {len(name)} bytes, longer than {MAX_NAME}"
    if b"\\" in name:
        return "backslash in entry name ('/' is the only separator)"
    if name.startswith(b"/"):
        return "leading '/' in entry name"
    if re.match(rb"[A-Za-z]:", name):
        return "drive prefix in entry name"
    if b".." in name.split(b"/"):
        return "'..' element in entry name"
    return None


def has_zip64_extra(extra):
    pos = 0
    while pos + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, pos)
        if tag == ZIP64_EXTRA:
            return True
        pos += 4 + size
    return False


def defers_to_zip64(fields16, fields32):
    """Whether a field holds the all-ones value that points to a ZIP64 record."""
    return 0xFFFF in fields16 or 0xFFFFFFFF in fields32


def check(data, game_exe, map_file):
    """Return the problems found, each as a message without the archive's name."""
    end = find_end(data)
    _, disk, cd_disk, n_disk, n_total, cd_size, cd_start, _ = END.unpack_from(data, end)
    if end >= 20 and struct.unpack_from("<I", data, end - 20)[0] == ZIP64_LOCATOR_SIG \
            or defers_to_zip64((n_disk, n_total), (cd_size, cd_start)):
        raise Broken("no ZIP64 records allowed")
    if disk or cd_disk or n_disk != n_total:
        raise Broken("archive spans several disks (disk numbers in the "
                     "end-of-central-directory record must be 0)")
    if cd_start + cd_size != end:
        if struct.pack("<I", ZIP64_END_SIG) in data[cd_start + cd_size:end]:
            raise Broken("no ZIP64 records allowed")
        raise Broken("central directory does not end where the "
                     "end-of-central-directory record begins")

    problems = []
    files = set()
    pos, count = cd_start, 0
    while pos < end:
        if pos + CENTRAL.size > end or struct.unpack_from("<I", data, pos)[0] != CENTRAL_SIG:
            raise Broken(f"central directory entry {count + 1} is damaged")
        (_, _, _, flags, method, _, _, _, csize, usize, nlen, elen, clen,
         disk_start, _, _, offset) = CENTRAL.unpack_from(data, pos)
        name = data[pos + CENTRAL.size:pos + CENTRAL.size + nlen]
        extra = data[pos + CENTRAL.size + nlen:pos + CENTRAL.size + nlen + elen]
        pos += CENTRAL.size + nlen + elen + clen
        count += 1

        def bad(rule):
            shown = name.decode("utf-8", "replace")
            if len(shown) > 60:
                shown = shown[:40] + "..." + shown[-10:]
            problems.append(f'entry {count} "{shown}": {rule}')

        rule = name_problem(name)
        if rule:
            bad(rule)
        if flags & 1:
            bad("encrypted (general-purpose flag bit 0 set)")
        if method not in (0, 8):
            bad(f"compression method {method} (only 0, stored, and 8, deflated)")
        if defers_to_zip64((disk_start,), (csize, usize, offset)) or has_zip64_extra(extra):
            bad("no ZIP64 records allowed")
        elif disk_start:
            bad(f"starts on disk {disk_start}, not disk 0")
        elif offset + LOCAL.size > cd_start \
                or struct.unpack_from("<I", data, offset)[0] != LOCAL_SIG:
            bad(f"no local header at offset {offset}")
        else:
            lnlen = LOCAL.unpack_from(data, offset)[9]
            if data[offset + LOCAL.size:offset + LOCAL.size + lnlen] != name:
                bad("local header has a different name")
        if not name.endswith(b"/"):
            files.add(name)

    if pos != end:
        raise Broken("central directory overruns its stated size")
    if count != n_total:
        problems.append(f"entry count {n_total} in the end-of-central-directory record "
                        f"does not match the {count} entries in the central directory")
    for what, want in (("game executable", game_exe), ("map file", map_file)):
        if want.encode() not in files:
            problems.append(f'the {what} "{want}" is missing')
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("archive", metavar="ZIP")
    ap.add_argument("--game-exe", required=True, metavar="NAME",
                    help="entry name of the game executable")
    ap.add_argument("--map", required=True, metavar="NAME",
                    help="entry name of the map file")
    args = ap.parse_args()
    game_exe = args.game_exe.removeprefix("./")
    map_file = args.map.removeprefix("./")
    try:
        with open(args.archive, "rb") as f:
            data = f.read()
        problems = check(data, game_exe, map_file)
    except OSError as e:
        problems = [e.strerror or str(e)]
    except Broken as e:
        problems = [str(e)]
    for p in problems:
        print(f"{args.archive}: {p}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
