#!/usr/bin/env python3
"""Pack a folder into the ZIP archive the launcher carries.

The records are written here rather than through zipfile so that every
byte is ours to choose: the launcher's build must give the same archive for
the same folder, and minizip on the player's machine should see nothing
beyond plain ZIP 2.0 (no extra fields or data descriptors) but the ZIP64
records that a game needs: the ZIP64 end record and its locator for 65,535
entries or more, a ZIP64 extra field for a file of nearly 4 GiB or more
(ZIP64_FILE_SIZE).  An archive that needs neither is what it was before
ZIP64 was written.

Files are read and deflated on every core, each file whole on one thread,
and go into the archive in its order: the bytes are the same whatever the
number of threads.
"""

import argparse
import os
import struct
import sys
import tempfile
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import NamedTuple

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from game_folder import File, file_at, walk  # noqa: E402
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, DEFLATED, END, END_SIG, EXTRA, LIMIT_16, LIMIT_32, LOCAL, LOCAL_SIG,
    MAX_ARCHIVE, STORED, ZIP64_END, ZIP64_END_RECORD_SIZE, ZIP64_END_SIG, ZIP64_EXTRA,
    ZIP64_LOCATOR, ZIP64_LOCATOR_SIG, ZIP64_VERSION, clash_problems, limit_problem, name_flags,
    name_problem, shown)

# Deflating these again only costs time at both ends.
COMPRESSED_SUFFIXES = frozenset(
    ".png .jpg .jpeg .webp .gif .avif .ogg .oga .opus .mp3 .flac .m4a .mp4 "
    ".webm .zip .gz .tgz .bz2 .xz .zst .7z .rar .cab .jar".split())

# Files are read, CRC-ed and deflated this much at a time, and deflated data
# waits for its turn to go in in memory up to AHEAD, then in files beside
# the archive: a game of 1.5 GB packs in some 120 MiB on 15 threads, 30 MiB
# on one (bench/packing).
PIECE = 1 << 20
AHEAD = 32 << 20

VERSION = 20              # ZIP 2.0, made on MS-DOS: needs nothing newer
DOS_TIME = 0              # 00:00:00
DOS_DATE = (0 << 9) | (1 << 5) | 1   # 1980-01-01, the earliest DOS date
ATTR_DIRECTORY = 0x10
ATTR_ARCHIVE = 0x20

# A file of this size or more goes in with ZIP64 sizes.  Whether it needs
# them is known only once it is deflated, after its local header's place is
# taken: deflate makes data at most a few bytes in 16 KiB bigger, far less
# than the 1/16 of 4 GiB kept here, so a file below it never reaches 4 GiB
# compressed.
ZIP64_FILE_SIZE = (1 << 32) - (1 << 28)
ZIP64_SIZES = EXTRA.size + 16   # the extra field with both sizes
# The entry count of the end record is 16 bits, and its all-ones value
# says "see the ZIP64 end record": from there on the count goes there.
ZIP64_ENTRIES = LIMIT_16


class Record(NamedTuple):
    """An entry as it goes into the archive: data already compressed."""
    name: bytes
    method: int
    crc: int
    size: int
    payload: bytes
    is_dir: bool
    flags: int = 0

    def send(self, write):
        """Hand the compressed data to write; return (crc, compressed size, size)."""
        write(self.payload)
        return self.crc, len(self.payload), self.size


class FileRecord(NamedTuple):
    """A file entry whose data is read from its file only as it is written."""
    name: bytes
    method: int
    file: File   # as it was found, before it is read
    flags: int = 0
    is_dir: bool = False

    @property
    def size(self):
        """The file's size as it was found, before it is read."""
        return self.file.size

    def send(self, write):
        """Hand the compressed data to write piece by piece; return (crc,
        compressed size, size).  zlib deflates the same bytes into the same
        stream however they are handed to it.  A file written to while it
        is read would go in half old, half new: that fails the pack."""
        crc = size = csize = 0
        packer = zlib.compressobj(9, zlib.DEFLATED, -15) if self.method == DEFLATED else None
        with open(self.file.path, "rb") as f:
            while piece := f.read(PIECE):
                crc, size = zlib.crc32(piece, crc), size + len(piece)
                out = packer.compress(piece) if packer else piece
                write(out)
                csize += len(out)
                if size > self.file.size:
                    break   # it grew: what it holds now is not what was found
            after = file_at(self.file.path, os.fstat(f.fileno()))
        if problem := self.changed(size, after):
            raise problem
        if packer:
            out = packer.flush()
            write(out)
            csize += len(out)
        return crc, csize, size

    def changed(self, size, after):
        """The error to raise when size bytes were read and the file is
        after as it was read, if it is not the file that was found."""
        if size != self.file.size or after.stamp() != self.file.stamp():
            return ValueError(f'"{shown(self.name)}" changed while it was packed ({size} bytes read, '
                              f"{self.file.size} found before, {after.size} now): build again once "
                              "nothing writes to the game folder")
        return None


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


def zip64_sizes(rec):
    """Whether the record goes in with ZIP64 sizes, as its size says."""
    return rec.size >= ZIP64_FILE_SIZE


def extra_size(rec):
    return ZIP64_SIZES if zip64_sizes(rec) else 0


def record_size(rec):
    """Bytes a record takes in the archive, local and central parts."""
    return LOCAL.size + CENTRAL.size + 2 * (len(rec.name) + extra_size(rec)) + len(rec.payload)


def archive_size(records):
    central = sum(CENTRAL.size + len(rec.name) + extra_size(rec) for rec in records)
    total = sum(map(record_size, records))
    return total + len(end_records(len(records), total - central, central))


def local_header(rec, crc, csize, size):
    """The local header of a record, its data having crc, csize and size."""
    if zip64_sizes(rec):
        return (LOCAL.pack(LOCAL_SIG, ZIP64_VERSION, rec.flags, rec.method, DOS_TIME, DOS_DATE,
                           crc, LIMIT_32, LIMIT_32, len(rec.name), ZIP64_SIZES)
                + rec.name + zip64_extra(size, csize))
    return LOCAL.pack(LOCAL_SIG, VERSION, rec.flags, rec.method, DOS_TIME, DOS_DATE,
                      crc, csize, size, len(rec.name), 0) + rec.name


def central_record(rec, crc, csize, size, offset):
    """The central directory's record of a record whose local header is at offset."""
    # Offsets would need ZIP64 from 4 GiB on, beyond what a launcher carries.
    assert offset < LIMIT_32, offset
    attr = ATTR_DIRECTORY if rec.is_dir else ATTR_ARCHIVE
    if zip64_sizes(rec):
        return (CENTRAL.pack(CENTRAL_SIG, ZIP64_VERSION, ZIP64_VERSION, rec.flags, rec.method,
                             DOS_TIME, DOS_DATE, crc, LIMIT_32, LIMIT_32, len(rec.name),
                             ZIP64_SIZES, 0, 0, 0, attr, offset)
                + rec.name + zip64_extra(size, csize))
    return CENTRAL.pack(CENTRAL_SIG, VERSION, VERSION, rec.flags, rec.method,
                        DOS_TIME, DOS_DATE, crc, csize, size, len(rec.name),
                        0, 0, 0, 0, attr, offset) + rec.name


def zip64_extra(size, csize):
    return EXTRA.pack(ZIP64_EXTRA, ZIP64_SIZES - EXTRA.size) + struct.pack("<QQ", size, csize)


def end_records(entries, cd_start, cd_size):
    """The records after a central directory of entries records and cd_size
    bytes at cd_start: the end record, and before it the ZIP64 end record
    and its locator when the entries are ZIP64_ENTRIES or more or an offset
    or size does not fit 32 bits.  A field of the end record that cannot
    hold its value holds its all-ones value, which says "see ZIP64"."""
    many = entries >= ZIP64_ENTRIES
    if not many and cd_size < LIMIT_32 and cd_start < LIMIT_32:
        return END.pack(END_SIG, 0, 0, entries, entries, cd_size, cd_start, 0)
    n = LIMIT_16 if many else entries
    return (ZIP64_END.pack(ZIP64_END_SIG, ZIP64_END_RECORD_SIZE, ZIP64_VERSION, ZIP64_VERSION, 0, 0,
                           entries, entries, cd_size, cd_start)
            + ZIP64_LOCATOR.pack(ZIP64_LOCATOR_SIG, 0, cd_start + cd_size, 1)
            + END.pack(END_SIG, 0, 0, n, n, min(cd_size, LIMIT_32), min(cd_start, LIMIT_32), 0))


def cpus():
    """The CPUs this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def write_records(out_path, records, jobs=None):
    """Write Records and FileRecords, in this order, as the archive out_path,
    reading the files on jobs threads (every CPU when None)."""
    out_path = Path(out_path)
    # A half-written archive must never look finished to the build.
    tmp = out_path.with_name(out_path.name + ".tmp")
    try:
        with open(tmp, "wb") as f:
            _write(f, records, jobs or cpus(), out_path.parent)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    os.replace(tmp, out_path)


class _Output:
    """The archive file as the entries go in.

    An entry's local header is known only once its data has gone by, so the
    data is held back until then while it is no more than a piece; more
    goes to the file as it comes, after room for the header, which is
    filled in at the end.  Once the archive is more than a launcher can
    carry, nothing more is written, only counted: the message gives the size
    the archive would have had."""

    def __init__(self, f):
        self.f = f
        self.size = 0      # of the archive so far, written or counted
        self.start = 0     # of the entry going in
        self.room = b""    # what holds the place of its local header
        self.held = None   # its data held back; None once that went to the file

    def begin(self, header_size):
        self.start, self.room, self.held = self.size, bytes(header_size), bytearray()
        self.size += header_size

    def write(self, data):
        self.size += len(data)
        if self.held is not None and len(self.held) + len(data) <= PIECE:
            self.held += data
            return
        if self.held is not None:
            self._put(self.room + self.held)
            self.held = None
        self._put(data)

    def copy(self, src, count):
        """Write the next count bytes of the open file src, as write would;
        return how many there were.  Its pieces go straight to the file
        when it is bigger than one: held back and joined to the header, they
        cost the writer a second of a 1.5 GB pack, where it is what the
        threads wait for."""
        if self.held is not None and len(self.held) + count <= PIECE:
            data = src.read(count)
            self.write(data)
            return len(data)
        if self.held is not None:
            self._put(self.room + self.held)
            self.held = None
        copied = 0
        while copied < count and (piece := src.read(min(PIECE, count - copied))):
            self.size += len(piece)
            self._put(piece)
            copied += len(piece)
        return copied

    def end(self, header):
        """Put the entry's local header in place, while the archive fits."""
        if self.held is not None:
            self._put(header + self.held)
        else:
            self.f.seek(self.start)
            self.f.write(header)
            self.f.seek(0, os.SEEK_END)

    def fits(self):
        return self.size <= MAX_ARCHIVE

    def _put(self, data):
        if self.fits():
            self.f.write(data)


class _Stopped(Exception):
    """The pack ended before this file's turn: its thread gives up."""


class _Ahead:
    """The FileRecords of an archive, read on threads ahead of the writer:
    the deflated ones deflated there, the stored ones only checked, since
    the writer copies them.  zlib and file reads let go of the
    interpreter's lock, so threads keep every core busy.  A file is never
    split between threads: its deflate stream depends on all of the file
    before, and in parts it would not be the stream one pass makes.

    What the threads deflate before its turn waits in memory, AHEAD bytes
    at most, then in files of its own beside the archive, rather than stop
    the threads: while one thread deflates a big file, the others go on
    with the files after it."""

    def __init__(self, records, jobs, spill_dir):
        self.turn = threading.Condition()   # only the writer waits on it
        self.in_memory = 0   # bytes deflated and waiting in pieces
        self.stopped = False
        self.spill_dir = spill_dir
        self.sources = [_Job(self, rec) if isinstance(rec, FileRecord) else rec for rec in records]
        self.jobs = [job for job in self.sources if isinstance(job, _Job)]
        self.pool = ThreadPoolExecutor(jobs) if self.jobs else None
        for job in self.jobs:
            self.pool.submit(job.run)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with self.turn:
            self.stopped = True
        if self.pool:
            self.pool.shutdown(cancel_futures=True)
        for job in self.jobs:
            if job.spill:
                job.spill.close()


class _Job:
    """One FileRecord on its way from its thread to the archive: its
    deflated data, then its (crc, compressed size, size) or its error,
    which the writer raises in the file's turn, as a pack on one core
    would."""

    def __init__(self, ahead, rec):
        self.ahead, self.rec = ahead, rec
        self.pieces = []       # in memory, in order
        self.spill = None      # all after them, once AHEAD was reached
        self.outcome = None

    def run(self):
        try:
            outcome = self.rec.send(self._hold if self.rec.method == DEFLATED else lambda data: None)
        except _Stopped:
            return
        except BaseException as e:
            outcome = e
        with self.ahead.turn:
            self.outcome = outcome
            self.ahead.turn.notify()

    def _hold(self, data):
        if not data:
            return
        a = self.ahead
        with a.turn:
            if a.stopped:
                raise _Stopped
            if not self.spill and a.in_memory + len(data) <= AHEAD:
                self.pieces.append(data)
                a.in_memory += len(data)
                a.turn.notify()
                return
        if not self.spill:
            self.spill = tempfile.TemporaryFile(dir=a.spill_dir)
        self.spill.write(data)

    def send(self, out):
        """Put the file's data into out, the _Output; return what Record.send does."""
        if self.rec.method == STORED:
            # Copied while its thread reads it for the CRC; each read must
            # find the file as it was found.
            with open(self.rec.file.path, "rb") as src:
                copied = out.copy(src, self.rec.file.size)
                after = file_at(src.name, os.fstat(src.fileno()))
            outcome = self._take(out)
            if problem := self.rec.changed(copied, after):
                raise problem
            return outcome
        outcome = self._take(out)
        if self.spill:
            self.spill.flush()
            size = self.spill.tell()
            self.spill.seek(0)
            out.copy(self.spill, size)
            self.spill.close()
            self.spill = None
        return outcome

    def _take(self, out):
        """Write the pieces in memory as they come, until the outcome."""
        a = self.ahead
        while True:
            with a.turn:
                while not self.pieces and self.outcome is None:
                    a.turn.wait()
                # The outcome comes after the file's last piece.
                pieces, self.pieces, outcome = self.pieces, [], self.outcome
            for piece in pieces:
                out.write(piece)
            with a.turn:
                a.in_memory -= sum(map(len, pieces))
            if outcome is None:
                continue
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome


def _write(f, records, jobs=1, spill_dir=None):
    out = _Output(f)
    central = bytearray()
    central_size = 0
    with _Ahead(records, jobs, spill_dir) as ahead:
        for rec, source in zip(records, ahead.sources):
            offset = out.size
            # The room for the local header holds its ZIP64 field, if the
            # record's size calls for one, before the data goes by.
            out.begin(LOCAL.size + len(rec.name) + extra_size(rec))
            crc, csize, size = source.send(out) if isinstance(source, _Job) else rec.send(out.write)
            central_size += CENTRAL.size + len(rec.name) + extra_size(rec)
            if not out.fits():
                continue
            out.end(local_header(rec, crc, csize, size))
            central += central_record(rec, crc, csize, size, offset)
    end = end_records(len(records), out.size, central_size)
    problem = limit_problem(out.size + central_size + len(end))
    if problem:
        raise ValueError(problem)
    f.write(central)
    f.write(end)


def write_archive(out_path, entries):
    """Write entries, a list of (name, data or None for a directory, method)."""
    write_records(out_path, [prepare(*e) for e in entries])


def method_for(name):
    return STORED if Path(name).suffix.lower() in COMPRESSED_SUFFIXES else DEFLATED


def refuse_bad_name(name):
    rule = name_problem(encoded(name), name_flags(name))
    if rule:
        raise ValueError(f'entry "{shown(encoded(name))}": {rule}')


def folder_records(src, no_dir_entry=(), add=(), exclude=()):
    """The records for folder src, directories first within each branch.

    no_dir_entry: top-level folders that get no entry of their own.
    add: (entry name, file) pairs taken from outside src.
    exclude: patterns of names to leave out (see game_folder.py).
    """
    found = walk(src, exclude)
    files, dirs = found.files, found.dirs
    for name, path in add:
        if name.endswith("/"):
            raise ValueError(f'entry "{name}" to add names a folder')
        refuse_bad_name(name)
        if name in files or name + "/" in dirs:
            raise ValueError(f'"{name}" is already in {src}')
        files[name] = file_at(path)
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
    for position, rule in clash_problems([encoded(n) for n in names]):
        raise ValueError(f'entry "{names[position]}": {rule}')
    return [prepare(n, None, STORED) if n.endswith("/")
            else FileRecord(encoded(n), method_for(n), files[n], name_flags(n))
            for n in names]


def jobs_count(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: expected a whole number of 1 or more")
    return int(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src", metavar="SRC_DIR")
    ap.add_argument("out", metavar="OUT_ZIP")
    ap.add_argument("--no-dir-entry", action="append", default=[], metavar="NAME",
                    help="top-level folder to leave without a directory entry")
    ap.add_argument("--add", action="append", default=[], metavar="NAME=FILE",
                    help="also pack FILE as entry NAME")
    ap.add_argument("--exclude", action="append", default=[], metavar="PATTERN",
                    help="leave out the files and folders PATTERN names (see game_folder.py)")
    ap.add_argument("--jobs", type=jobs_count, default=cpus(), metavar="N",
                    help="files read and deflated at once (default: the CPUs it may use, "
                         "%(default)s); the archive is the same for any N")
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
        write_records(args.out, folder_records(args.src, args.no_dir_entry, add, args.exclude), args.jobs)
    except (ValueError, OSError) as e:
        sys.exit(f"pack.py: {e}")


if __name__ == "__main__":
    main()
