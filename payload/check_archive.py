#!/usr/bin/env python3
"""Check that a ZIP archive is fit to be built into the launcher.

The launcher unpacks with minizip below the player's folder, so the archive
must be plain single-disk ZIP without ZIP64 or encryption, use only stored
or deflated entries, give every entry a name that Windows reads as it is
written and that stays inside the target folder, and hold the game and its
map.  Every entry's data is read back too: a damaged archive would only
show itself on the player's machine.  The records are read here byte by
byte: zipfile forgives much that the launcher should never meet.
"""

import argparse
import struct
import sys
import zlib
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, DEFLATED, DESCRIPTOR, DESCRIPTOR_SIG, END, END_SIG, FLAG_DESCRIPTOR,
    FLAG_ENCRYPTED, LIMIT_16, LIMIT_32, LOCAL, LOCAL_SIG, STORED, ZIP64_END_SIG, ZIP64_EXTRA,
    ZIP64_LOCATOR_SIG, CentralRecord, EndRecord, LocalHeader, folded, name_problem, shown)

IN_CHUNK = 1 << 16
OUT_CHUNK = 1 << 20


class Broken(Exception):
    """The archive cannot be read far enough to check its entries."""


def read(layout, fields, data, pos):
    """The record of this layout at pos, its fields by name."""
    return fields._make(layout.unpack_from(data, pos))


def find_end(data):
    """Offset of the end-of-central-directory record, which must close the file."""
    pos = len(data) - END.size
    if pos >= 0 and struct.unpack_from("<I", data, pos)[0] == END_SIG:
        if read(END, EndRecord, data, pos).comment_len:
            raise Broken("end-of-central-directory record gives a comment length "
                         "but the file ends there")
        return pos
    pos = data.rfind(b"PK\x05\x06", max(0, len(data) - END.size - 0xFFFF))
    if pos < 0 or pos + END.size > len(data):
        raise Broken("no end-of-central-directory record: not a ZIP archive")
    if read(END, EndRecord, data, pos).comment_len:
        raise Broken("archive comment not allowed")
    raise Broken(f"{len(data) - pos - END.size} trailing bytes after the "
                 "end-of-central-directory record")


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
    return LIMIT_16 in fields16 or LIMIT_32 in fields32


def inflate_problem(data, usize):
    """(What is wrong with raw deflate data that should inflate to usize
    bytes or None, the CRC-32 of what it inflates to).  The output comes in
    pieces and is not kept: a large entry costs no more memory than a small one."""
    d = zlib.decompressobj(-15)
    size, crc, fed = 0, 0, 0
    try:
        while fed < len(data) and not d.eof and size <= usize:
            piece = data[fed:fed + IN_CHUNK]
            fed += len(piece)
            while True:
                out = d.decompress(piece, OUT_CHUNK)
                size += len(out)
                crc = zlib.crc32(out, crc)
                piece = d.unconsumed_tail
                # A full piece of output may leave more inside zlib.
                if d.eof or size > usize or not piece and len(out) < OUT_CHUNK:
                    break
    except zlib.error as e:
        return f"deflate data damaged ({e})", crc
    if size > usize:
        return f"inflates to more than its size of {usize} bytes", crc
    if not d.eof:
        return f"deflate data ends early, after {size} of its {usize} bytes", crc
    left = len(d.unused_data) + len(data) - fed
    if left:
        return (f"deflate data ends {left} bytes before its compressed size "
                f"of {len(data)} bytes"), crc
    if size != usize:
        return f"inflates to {size} bytes, not its size of {usize}", crc
    return None, crc


def data_problem(data, entry):
    """What is wrong with an entry's compressed bytes, or None."""
    if entry.method == STORED:
        if len(data) != entry.usize:
            return (f"stored, but its compressed size {len(data)} is not "
                    f"its size {entry.usize}")
        problem, crc = None, zlib.crc32(data)
    else:
        problem, crc = inflate_problem(data, entry.usize)
    if problem is None and crc != entry.crc:
        problem = f"data has CRC-32 {crc:08x}, not the {entry.crc:08x} declared"
    return problem


def local_problems(data, name, entry, cd_start):
    """The problems of the local header and data of the entry that the
    central directory gives as name and entry, and where its bytes end
    (None when there is no local header to find them by)."""
    at = entry.offset
    if at + LOCAL.size > cd_start or struct.unpack_from("<I", data, at)[0] != LOCAL_SIG:
        return [f"no local header at offset {at}"], None
    local = read(LOCAL, LocalHeader, data, at)
    problems = []
    if data[at + LOCAL.size:at + LOCAL.size + local.name_len] != name:
        problems.append("local header has a different name")
    fields = {"flags": "flags", "method": "method"}
    if not entry.flags & FLAG_DESCRIPTOR:
        fields |= {"crc": "CRC-32", "csize": "compressed size", "usize": "size"}
    problems += [f"local header gives {label} {getattr(local, field):#x}, "
                 f"the central directory {getattr(entry, field):#x}"
                 for field, label in fields.items()
                 if getattr(local, field) != getattr(entry, field)]

    start = at + LOCAL.size + local.name_len + local.extra_len
    stop = start + entry.csize
    if entry.flags & FLAG_DESCRIPTOR:
        if stop + 4 <= cd_start and struct.unpack_from("<I", data, stop)[0] == DESCRIPTOR_SIG:
            stop += 4
        if stop + DESCRIPTOR.size <= cd_start and DESCRIPTOR.unpack_from(data, stop) \
                != (entry.crc, entry.csize, entry.usize):
            problems.append("data descriptor disagrees with the central directory")
        stop += DESCRIPTOR.size
    if stop > cd_start:
        problems.append("its bytes run into the central directory")
    elif entry.method in (STORED, DEFLATED) and not entry.flags & FLAG_ENCRYPTED:
        problem = data_problem(memoryview(data)[start:start + entry.csize], entry)
        if problem:
            problems.append(problem)
    return problems, stop


def overlaps(spans):
    """For entries' (start, stop, number, name) byte ranges: the problems of
    those that begin inside another."""
    problems = []
    widest = None   # of the ranges begun so far, the one that reaches furthest
    for span in sorted(spans):
        if widest and span[0] < widest[1]:
            problems.append(f'entry {span[2]} "{shown(span[3])}": its bytes overlap '
                            f'those of entry {widest[2]} "{shown(widest[3])}"')
        if not widest or span[1] > widest[1]:
            widest = span
    return problems


def check(data, game_exe, map_file, reserved=None):
    """Return the problems found, each as a message without the archive's name."""
    end = find_end(data)
    _, disk, cd_disk, n_disk, n_total, cd_size, cd_start, _ = read(END, EndRecord, data, end)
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
    spans = []
    pos, count = cd_start, 0
    while pos < end:
        if pos + CENTRAL.size > end or struct.unpack_from("<I", data, pos)[0] != CENTRAL_SIG:
            raise Broken(f"central directory entry {count + 1} is damaged")
        entry = read(CENTRAL, CentralRecord, data, pos)
        name = data[pos + CENTRAL.size:pos + CENTRAL.size + entry.name_len]
        extra = data[pos + CENTRAL.size + entry.name_len:
                     pos + CENTRAL.size + entry.name_len + entry.extra_len]
        pos += CENTRAL.size + entry.name_len + entry.extra_len + entry.comment_len
        count += 1

        rules = []
        rule = name_problem(name, entry.flags, game_exe.encode(), reserved)
        if rule:
            rules.append(rule)
        if entry.flags & FLAG_ENCRYPTED:
            rules.append("encrypted (general-purpose flag bit 0 set)")
        if entry.method not in (STORED, DEFLATED):
            rules.append(f"compression method {entry.method} (only 0, stored, and 8, deflated)")
        if defers_to_zip64((entry.disk,), (entry.csize, entry.usize, entry.offset)) \
                or has_zip64_extra(extra):
            rules.append("no ZIP64 records allowed")
        elif entry.disk:
            rules.append(f"starts on disk {entry.disk}, not disk 0")
        else:
            found, stop = local_problems(data, name, entry, cd_start)
            rules += found
            if stop is not None:
                spans.append((entry.offset, stop, count, name))
        problems += [f'entry {count} "{shown(name)}": {rule}' for rule in rules]
        if not name.endswith(b"/"):
            files.add(folded(name))

    if pos != end:
        raise Broken("central directory overruns its stated size")
    problems += overlaps(spans)
    if count != n_total:
        problems.append(f"entry count {n_total} in the end-of-central-directory record "
                        f"does not match the {count} entries in the central directory")
    for what, want in (("game executable", game_exe), ("map file", map_file)):
        if folded(want.encode()) not in files:
            problems.append(f'the {what} "{want}" is missing')
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("archive", metavar="ZIP")
    ap.add_argument("--game-exe", required=True, metavar="NAME",
                    help="entry name of the game executable")
    ap.add_argument("--map", required=True, metavar="NAME",
                    help="entry name of the map file")
    ap.add_argument("--reserved", metavar="PREFIX",
                    help="the start of the names an updating launcher keeps for itself")
    args = ap.parse_args()
    game_exe = args.game_exe.removeprefix("./")
    map_file = args.map.removeprefix("./")
    try:
        with open(args.archive, "rb") as f:
            data = f.read()
        problems = check(data, game_exe, map_file, args.reserved)
    except OSError as e:
        problems = [e.strerror or str(e)]
    except Broken as e:
        problems = [str(e)]
    for p in problems:
        print(f"{args.archive}: {p}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
