#!/usr/bin/env python3
"""Check that a ZIP archive is fit to be built into the launcher.

The launcher unpacks with minizip below the player's folder, so the archive
must be plain single-disk ZIP without encryption, use only stored or
deflated entries, give every entry a name that Windows reads as it is
written and that stays inside the target folder, and hold the game and its
map.  ZIP64 records may stand in for the fields that cannot hold a value:
the ZIP64 end record right after the central directory with its locator
right after it, where the end record's fields are at their all-ones value
or agree with it; in an entry's records an extra field holding exactly the
values of its all-ones fields, the local header's giving both sizes as the
central directory does (or a data descriptor giving them, in 8 bytes each).
Every entry's data is read back too: a damaged archive would only show
itself on the player's machine.  The records are read here byte by byte:
zipfile forgives much that the launcher should never meet.  They are read
from the file one at a time and the data in pieces, so that a game of
gigabytes is checked in a few megabytes of memory.
"""

import argparse
import os
import struct
import sys
import zlib
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, DEFLATED, DESCRIPTOR, DESCRIPTOR_SIG, END, END_SIG, EXTRA, FLAG_DESCRIPTOR,
    FLAG_ENCRYPTED, LIMIT_16, LIMIT_32, LOCAL, LOCAL_SIG, STORED, ZIP64_DESCRIPTOR, ZIP64_END,
    ZIP64_END_RECORD_SIZE, ZIP64_END_SIG, ZIP64_EXTRA, ZIP64_FIELDS, ZIP64_LOCATOR, ZIP64_LOCATOR_SIG,
    CentralRecord, EndRecord, LocalHeader, Zip64End, Zip64Locator, clash_problems, folded,
    name_problem, shown)

IN_CHUNK = 1 << 16
OUT_CHUNK = 1 << 20


class Broken(Exception):
    """The archive cannot be read far enough to check its entries."""


def read(layout, fields, data, pos):
    """The record of this layout at pos, its fields by name."""
    return fields._make(layout.unpack_from(data, pos))


def read_at(f, pos, size):
    """The bytes of file f from pos, size of them or as many as there are."""
    f.seek(pos)
    return f.read(size)


def read_record(f, layout, fields, pos):
    return read(layout, fields, read_at(f, pos, layout.size), 0)


def signature_at(f, pos):
    return struct.unpack("<I", read_at(f, pos, 4))[0]


def pieces(f, pos, size):
    """The bytes of file f from pos, size of them at most, IN_CHUNK at a time."""
    f.seek(pos)
    while size > 0 and (piece := f.read(min(IN_CHUNK, size))):
        size -= len(piece)
        yield piece


def holds(f, start, stop, needle):
    """Whether the bytes of file f from start to stop hold needle."""
    kept = b""   # what a needle begun in the pieces so far could begin with
    for piece in pieces(f, start, stop - start):
        seen = kept + piece
        if needle in seen:
            return True
        kept = seen[1 - len(needle):]
    return False


def find_end(f, length):
    """Offset of the end-of-central-directory record in file f of length
    bytes.  A record further back, which a comment or trailing bytes would
    leave, is looked for only as far back as a comment can reach."""
    start = max(0, length - END.size - 0xFFFF)
    return start + end_in(read_at(f, start, length - start))


def end_in(data):
    """Offset of the end-of-central-directory record in data, the end of
    the file, which the record must close."""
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


# The end record's fields, as messages name them, with their all-ones values.
END_FIELDS = (("disk", "disk number", LIMIT_16), ("cd_disk", "central directory's disk", LIMIT_16),
              ("entries_here", "entry count on this disk", LIMIT_16), ("entries", "entry count", LIMIT_16),
              ("cd_size", "central directory size", LIMIT_32),
              ("cd_start", "central directory offset", LIMIT_32))
ZIP64_LABELS = {"usize": "size", "csize": "compressed size", "offset": "local header offset",
                "disk": "disk number"}


def directory_end(f, end):
    """(The end record's values, from the ZIP64 end record where there is
    one, and where the central directory must end) for the end record at
    end in file f."""
    record = read_record(f, END, EndRecord, end)
    at = end - ZIP64_LOCATOR.size
    if at < 0 or signature_at(f, at) != ZIP64_LOCATOR_SIG:
        marked = [label for field, label, limit in END_FIELDS if getattr(record, field) == limit]
        if marked:
            raise Broken(f"end-of-central-directory record gives the {', '.join(marked)} at the "
                         "all-ones value that points to ZIP64 records, but no ZIP64 locator stands before it")
        return record, end
    locator = read_record(f, ZIP64_LOCATOR, Zip64Locator, at)
    if locator.end_disk or locator.disks != 1:
        raise Broken(f"ZIP64 end-of-central-directory locator gives disk {locator.end_disk} of "
                     f"{locator.disks}: the archive must be one file, disk 0 of 1")
    at -= ZIP64_END.size
    if locator.end_offset != at:
        raise Broken(f"ZIP64 end-of-central-directory locator points at offset {locator.end_offset}, "
                     f"not at the ZIP64 end record right before it (offset {at})")
    zip64 = read_record(f, ZIP64_END, Zip64End, at)
    if zip64.signature != ZIP64_END_SIG:
        raise Broken(f"no ZIP64 end-of-central-directory record at offset {at}, where its locator points")
    if zip64.record_size != ZIP64_END_RECORD_SIZE:
        raise Broken(f"ZIP64 end-of-central-directory record gives its size as {zip64.record_size}, "
                     f"not {ZIP64_END_RECORD_SIZE}: no extensible data allowed")
    for field, label, limit in END_FIELDS:
        value, real = getattr(record, field), getattr(zip64, field)
        if value not in (real, limit):
            raise Broken(f"end-of-central-directory record gives the {label} {value}, "
                         f"the ZIP64 end record {real}")
    return zip64, at


def zip64_field(extra):
    """(The data of the ZIP64 field among an entry's extra fields or None,
    what is wrong with it or None)."""
    found, pos = [], 0
    while pos + EXTRA.size <= len(extra):
        tag, size = EXTRA.unpack_from(extra, pos)
        pos += EXTRA.size
        if tag == ZIP64_EXTRA:
            if pos + size > len(extra):
                return None, "ZIP64 extra field runs past the end of the extra fields"
            found.append(extra[pos:pos + size])
        pos += size
    if len(found) > 1:
        return None, f"{len(found)} ZIP64 extra fields, where a reader would take one"
    return (found or [None])[0], None


def zip64_values(entry, extra):
    """(The central record with the values of its ZIP64 extra field in
    place of its all-ones fields, what is wrong with that or None)."""
    data, problem = zip64_field(extra)
    if problem:
        return entry, problem
    marked = [(field, form) for field, form in ZIP64_FIELDS
              if getattr(entry, field) == (LIMIT_16 if field == "disk" else LIMIT_32)]
    labels = " and ".join(ZIP64_LABELS[field] for field, _ in marked)
    if data is None:
        if marked:
            return entry, (f"{labels} at the all-ones value that points to a ZIP64 extra field, "
                           "but the entry has none")
        return entry, None
    layout = struct.Struct("<" + "".join(form for _, form in marked))
    if len(data) != layout.size:
        return entry, (f"ZIP64 extra field of {len(data)} bytes, where its fields at their all-ones "
                       f"value ({labels or 'none'}) take {layout.size}: it must hold those, and only those")
    return entry._replace(**dict(zip([field for field, _ in marked], layout.unpack(data)))), None


def inflate_problem(data, csize, usize):
    """(What is wrong with raw deflate data, csize bytes in pieces, that
    should inflate to usize bytes or None, the CRC-32 of what it inflates
    to).  The output comes in pieces and is not kept: a large entry costs no
    more memory than a small one."""
    d = zlib.decompressobj(-15)
    size, crc, fed = 0, 0, 0
    try:
        for piece in data:
            fed += len(piece)
            while True:
                out = d.decompress(piece, OUT_CHUNK)
                size += len(out)
                crc = zlib.crc32(out, crc)
                piece = d.unconsumed_tail
                # A full piece of output may leave more inside zlib.
                if d.eof or size > usize or not piece and len(out) < OUT_CHUNK:
                    break
            if d.eof or size > usize:
                break
    except zlib.error as e:
        return f"deflate data damaged ({e})", crc
    if size > usize:
        return f"inflates to more than its size of {usize} bytes", crc
    if not d.eof:
        return f"deflate data ends early, after {size} of its {usize} bytes", crc
    left = len(d.unused_data) + csize - fed
    if left:
        return (f"deflate data ends {left} bytes before its compressed size "
                f"of {csize} bytes"), crc
    if size != usize:
        return f"inflates to {size} bytes, not its size of {usize}", crc
    return None, crc


def data_problem(f, start, entry):
    """What is wrong with an entry's compressed bytes, at start in file f, or None."""
    data = pieces(f, start, entry.csize)
    if entry.method == STORED:
        if entry.csize != entry.usize:
            return (f"stored, but its compressed size {entry.csize} is not "
                    f"its size {entry.usize}")
        problem, crc = None, 0
        for piece in data:
            crc = zlib.crc32(piece, crc)
    else:
        problem, crc = inflate_problem(data, entry.csize, entry.usize)
    if problem is None and crc != entry.crc:
        problem = f"data has CRC-32 {crc:08x}, not the {entry.crc:08x} declared"
    return problem


def local_problems(f, name, entry, cd_start, zip64_sizes):
    """The problems of the local header and data of the entry that the
    central directory gives as name and entry (zip64_sizes: with its sizes
    in a ZIP64 extra field), and where its bytes end (None when there is no
    local header to find them by)."""
    at = entry.offset
    local = at + LOCAL.size <= cd_start and read_record(f, LOCAL, LocalHeader, at)
    if not local or local.signature != LOCAL_SIG:
        return [f"no local header at offset {at}"], None
    problems = []
    name_and_extra = read_at(f, at + LOCAL.size, local.name_len + local.extra_len)
    if name_and_extra[:local.name_len] != name:
        problems.append("local header has a different name")
    zip64, problem = zip64_field(name_and_extra[local.name_len:])
    if problem:
        problems.append(f"local header: {problem}")
    elif zip64 is not None and len(zip64) != 16:
        problems.append(f"local header's ZIP64 extra field holds {len(zip64)} bytes, not the 16 of both sizes")
    descriptor = entry.flags & FLAG_DESCRIPTOR
    fields = {"flags": "flags", "method": "method"}
    if not descriptor:
        fields |= {"crc": "CRC-32"}
        if not problem:
            problems += local_size_problems(local, zip64, entry, zip64_sizes)
    problems += [f"local header gives {label} {getattr(local, field):#x}, "
                 f"the central directory {getattr(entry, field):#x}"
                 for field, label in fields.items()
                 if getattr(local, field) != getattr(entry, field)]

    start = at + LOCAL.size + local.name_len + local.extra_len
    stop = start + entry.csize
    if descriptor:
        # 8-byte sizes follow a local header with a ZIP64 field, and must
        # where the sizes need it.
        layout = ZIP64_DESCRIPTOR if zip64 is not None or zip64_sizes else DESCRIPTOR
        if stop + 4 <= cd_start and signature_at(f, stop) == DESCRIPTOR_SIG:
            stop += 4
        if stop + layout.size <= cd_start \
                and layout.unpack(read_at(f, stop, layout.size)) != (entry.crc, entry.csize, entry.usize):
            problems.append("data descriptor disagrees with the central directory")
        stop += layout.size
    if stop > cd_start:
        problems.append("its bytes run into the central directory")
    elif entry.method in (STORED, DEFLATED) and not entry.flags & FLAG_ENCRYPTED:
        problem = data_problem(f, start, entry)
        if problem:
            problems.append(problem)
    return problems, stop


def local_size_problems(local, zip64, entry, zip64_sizes):
    """What is wrong with the sizes a local header without data descriptor
    gives, with zip64 the data of its ZIP64 extra field or None.  A reader
    that goes by the local headers would take the sizes from a ZIP64 field
    there, whatever the central record says, so the field must give the
    central directory's sizes even where that needs none."""
    sizes = {"csize": "compressed size", "usize": "size"}
    if zip64 is None:
        if zip64_sizes:
            return ["local header has no ZIP64 extra field, where the central directory gives ZIP64 sizes"]
        return [f"local header gives {label} {getattr(local, field):#x}, "
                f"the central directory {getattr(entry, field):#x}"
                for field, label in sizes.items() if getattr(local, field) != getattr(entry, field)]
    problems = [f"local header gives {label} {getattr(local, field):#x} beside its ZIP64 extra field, "
                f"not {LIMIT_32:#x}" for field, label in sizes.items() if getattr(local, field) != LIMIT_32]
    if len(zip64) != 16:
        return problems   # said already
    given = dict(zip(("usize", "csize"), struct.unpack("<QQ", zip64)))
    return problems + [f"local header's ZIP64 extra field gives {sizes[field]} {value:#x}, "
                       f"the central directory {getattr(entry, field):#x}"
                       for field, value in reversed(given.items()) if value != getattr(entry, field)]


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


def central_records(f, start, end):
    """The records of the central directory from start to end in file f,
    each as (record, name, extra field)."""
    pos, count = start, 0
    while pos < end:
        entry = pos + CENTRAL.size <= end and read_record(f, CENTRAL, CentralRecord, pos)
        if not entry or entry.signature != CENTRAL_SIG:
            raise Broken(f"central directory entry {count + 1} is damaged")
        name_and_extra = read_at(f, pos + CENTRAL.size, entry.name_len + entry.extra_len)
        pos += CENTRAL.size + entry.name_len + entry.extra_len + entry.comment_len
        count += 1
        yield entry, name_and_extra[:entry.name_len], name_and_extra[entry.name_len:]
    if pos != end:
        raise Broken("central directory overruns its stated size")


def check(f, directory, game_exe, map_file, reserved=None):
    """Return the problems found in the archive, each as a message without
    the archive's name.  The archive is open twice: as directory for its
    central directory, which is read in order, and as f for the rest."""
    end = find_end(f, f.seek(0, os.SEEK_END))
    record, cd_end = directory_end(f, end)
    n_total, cd_size, cd_start = record.entries, record.cd_size, record.cd_start
    if record.disk or record.cd_disk or record.entries_here != n_total:
        raise Broken("archive spans several disks (disk numbers in the "
                     "end-of-central-directory record must be 0)")
    if cd_start + cd_size != cd_end:
        if cd_end != end:
            raise Broken("central directory does not end where the ZIP64 "
                         "end-of-central-directory record begins")
        if holds(f, cd_start + cd_size, end, struct.pack("<I", ZIP64_END_SIG)):
            raise Broken("ZIP64 end-of-central-directory record without its locator "
                         "before the end-of-central-directory record")
        raise Broken("central directory does not end where the "
                     "end-of-central-directory record begins")

    problems = []
    files = set()
    names = []
    spans = []
    count = 0
    for count, (entry, name, extra) in enumerate(central_records(directory, cd_start, cd_end), 1):
        zip64_sizes = LIMIT_32 in (entry.usize, entry.csize)
        entry, zip64_problem = zip64_values(entry, extra)
        rules = []
        names.append(name)
        rule = name_problem(name, entry.flags, game_exe.encode(), reserved)
        if rule:
            rules.append(rule)
        if name.endswith(b"/") and entry.usize:
            rules.append("folder entry (its name ends in '/') with data, which would be lost")
        if entry.flags & FLAG_ENCRYPTED:
            rules.append("encrypted (general-purpose flag bit 0 set)")
        if entry.method not in (STORED, DEFLATED):
            rules.append(f"compression method {entry.method} (only 0, stored, and 8, deflated)")
        if zip64_problem:
            rules.append(zip64_problem)
        elif entry.disk:
            rules.append(f"starts on disk {entry.disk}, not disk 0")
        else:
            found, stop = local_problems(f, name, entry, cd_start, zip64_sizes)
            rules += found
            if stop is not None:
                spans.append((entry.offset, stop, count, name))
        problems += [f'entry {count} "{shown(name)}": {rule}' for rule in rules]
        if not name.endswith(b"/"):
            files.add(folded(name))

    problems += [f'entry {position + 1} "{shown(names[position])}": {rule}'
                 for position, rule in clash_problems(names)]
    problems += overlaps(spans)
    if count != n_total:
        problems.append(f"entry count {n_total} in the end-of-central-directory record "
                        f"does not match the {count} entries in the central directory")
    for what, want in (("game executable", game_exe), ("map file", map_file)):
        if want and folded(want.encode()) not in files:
            problems.append(f'the {what} "{want}" is missing')
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("archive", metavar="ZIP")
    ap.add_argument("--game-exe", required=True, metavar="NAME",
                    help="entry name of the game executable")
    ap.add_argument("--map", default="", metavar="NAME",
                    help="entry name of the map file, if the game is started on one")
    ap.add_argument("--reserved", metavar="PREFIX",
                    help="the start of the names the launcher keeps for itself")
    args = ap.parse_args()
    game_exe = args.game_exe.removeprefix("./")
    map_file = args.map.removeprefix("./")
    try:
        with open(args.archive, "rb") as f, open(args.archive, "rb") as directory:
            problems = check(f, directory, game_exe, map_file, args.reserved)
    except OSError as e:
        problems = [e.strerror or str(e)]
    except Broken as e:
        problems = [str(e)]
    for p in problems:
        print(f"{args.archive}: {p}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
