#!/usr/bin/env python3
"""Pack a folder into the ZIP archive the launcher carries.

The records are written here rather than through zipfile so that every
byte is ours to choose: the launcher's build must give the same archive for
the same folder, and minizip on the player's machine should see nothing
beyond plain ZIP 2.0 (no extra fields, data descriptors or ZIP64).
"""

import argparse
import os
import sys
import zlib
from pathlib import Path
from typing import NamedTuple

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, DEFLATED, END, END_SIG, LOCAL, LOCAL_SIG, STORED, limit_problem,
    name_flags, name_problem, shown)

# Deflating these again only costs time at both ends.
COMPRESSED_SUFFIXES = frozenset(
    ".png .jpg .jpeg .webp .gif .avif .ogg .oga .opus .mp3 .flac .m4a .mp4 "
    ".webm .zip .gz .tgz .bz2 .xz .zst .7z .rar .cab .jar".split())

VERSION = 20              # ZIP 2.0, made on MS-DOS: needs nothing newer
DOS_TIME = 0              # 00:00:00
DOS_DATE = (0 << 9) | (1 << 5) | 1   # 1980-01-01, the earliest DOS date
ATTR_DIRECTORY = 0x10
ATTR_ARCHIVE = 0x20


class Record(NamedTuple):
    """An entry as it goes into the archive: data already compressed."""
    name: bytes
    method: int
    crc: int
    size: int
    payload: bytes
    is_dir: bool
    flags: int = 0


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def prepare(name, data, method):
    """Turn (name, data or None for a directory, method) into a Record.

    A name beyond ASCII goes in as UTF-8, flagged so: unflagged, minizip
    would read its bytes in the player's code page.
    """
    raw, flags = encoded(name), name_flags(name)
    if data is None:
        return Record(raw, STORED, 0, 0, b"", True, flags)
    payload = deflate(data) if method == DEFLATED else data
    return Record(raw, method, zlib.crc32(data), len(data), payload, False, flags)


def encoded(name):
    # A file name that is not UTF-8 on this machine keeps its bytes, for the
    # name rules to refuse.
    return name.encode("utf-8", "surrogateescape")


def record_size(rec):
    """Bytes a record takes in the archive, local and central parts."""
    return LOCAL.size + CENTRAL.size + 2 * len(rec.name) + len(rec.payload)


def archive_size(records):
    return sum(map(record_size, records)) + END.size


def write_records(out_path, records):
    out_path = Path(out_path)
    problem = limit_problem(len(records), archive_size(records))
    if problem:
        raise ValueError(problem)
    # A half-written archive must never look finished to the build.
    tmp = out_path.with_name(out_path.name + ".tmp")
    try:
        _write(tmp, records)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    os.replace(tmp, out_path)


def _write(path, records):
    central = bytearray()
    with open(path, "wb") as f:
        for rec in records:
            offset = f.tell()
            f.write(LOCAL.pack(LOCAL_SIG, VERSION, rec.flags, rec.method, DOS_TIME, DOS_DATE,
                               rec.crc, len(rec.payload), rec.size, len(rec.name), 0))
            f.write(rec.name)
            f.write(rec.payload)
            attr = ATTR_DIRECTORY if rec.is_dir else ATTR_ARCHIVE
            central += CENTRAL.pack(CENTRAL_SIG, VERSION, VERSION, rec.flags, rec.method,
                                    DOS_TIME, DOS_DATE, rec.crc, len(rec.payload),
                                    rec.size, len(rec.name), 0, 0, 0, 0, attr, offset)
            central += rec.name
        start = f.tell()
        f.write(central)
        f.write(END.pack(END_SIG, 0, 0, len(records), len(records), len(central), start, 0))


def write_archive(out_path, entries):
    """Write entries, a list of (name, data or None for a directory, method)."""
    write_records(out_path, [prepare(*e) for e in entries])


def method_for(name):
    return STORED if Path(name).suffix.lower() in COMPRESSED_SUFFIXES else DEFLATED


def refuse_bad_name(name):
    rule = name_problem(encoded(name), name_flags(name))
    if rule:
        raise ValueError(f'entry "{shown(encoded(name))}": {rule}')


def folder_files(src):
    """({entry name: source file} of folder src, the entry names of its
    folders, each ending in '/').  Links to folders are not entered."""
    src = Path(src)
    files = {}
    dirs = set()
    for dirpath, dirnames, filenames in os.walk(src):
        rel = Path(dirpath).relative_to(src).as_posix()
        prefix = "" if rel == "." else rel + "/"
        if prefix:
            dirs.add(prefix)
        for fn in filenames:
            files[prefix + fn] = Path(dirpath, fn)
    return files, dirs


def folder_entries(src, no_dir_entry=(), add=()):
    """The entries for folder src, directories first within each branch.

    no_dir_entry: top-level folders that get no entry of their own.
    add: (entry name, file) pairs taken from outside src.
    """
    files, dirs = folder_files(src)
    for name, path in add:
        if name.endswith("/"):
            raise ValueError(f'entry "{name}" to add names a folder')
        refuse_bad_name(name)
        if name in files or name + "/" in dirs:
            raise ValueError(f'"{name}" is already in {src}')
        files[name] = Path(path)
        parts = name.split("/")[:-1]
        dirs.update("/".join(parts[:i]) + "/" for i in range(1, len(parts) + 1))

    for top in no_dir_entry:
        top = top.strip("/")
        if top + "/" not in dirs:
            raise ValueError(f'no top-level folder "{top}" to leave without an entry')
        dirs.discard(top + "/")

    names = sorted(list(dirs) + list(files), key=lambda n: n.rstrip("/").split("/"))
    for name in names:
        refuse_bad_name(name)
    return [(n, None, STORED) if n.endswith("/") else (n, files[n].read_bytes(), method_for(n))
            for n in names]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src", metavar="SRC_DIR")
    ap.add_argument("out", metavar="OUT_ZIP")
    ap.add_argument("--no-dir-entry", action="append", default=[], metavar="NAME",
                    help="top-level folder to leave without a directory entry")
    ap.add_argument("--add", action="append", default=[], metavar="NAME=FILE",
                    help="also pack FILE as entry NAME")
    args = ap.parse_args()
    add = []
    for item in args.add:
        name, sep, path = item.partition("=")
        if not sep:
            ap.error(f"--add {item}: expected NAME=FILE")
        add.append((name.removeprefix("./"), path))
    if not Path(args.src).is_dir():
        ap.error(f"{args.src} is not a folder")
    try:
        write_archive(args.out, folder_entries(args.src, args.no_dir_entry, add))
    except (ValueError, OSError) as e:
        sys.exit(f"pack.py: {e}")


if __name__ == "__main__":
    main()
