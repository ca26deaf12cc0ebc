import codecs
import contextlib
import io
import os
import random
import struct
import subprocess
import sys
import tempfile
import tracemalloc
import unittest
import zipfile
import zlib
from pathlib import Path
from unittest import mock

PAYLOAD = Path(__file__).resolve().parents[2] / "payload"
CHECK = PAYLOAD / "check_archive.py"
sys.dont_write_bytecode = True
sys.path.insert(0, str(PAYLOAD))
import check_archive  # noqa: E402
import pack  # noqa: E402
from zip_format import (  # noqa: E402
    CENTRAL, DESCRIPTOR_SIG, END, FLAG_UTF8, LIMIT_16, LIMIT_32, LOCAL, ZIP64_END, ZIP64_LOCATOR,
    CentralRecord, EndRecord, LocalHeader, Zip64End, Zip64Locator, shown)
from big_entries import zeros_crc, zeros_stream  # noqa: E402

MAP = "worlds/Quillmarsh/Quillmarsh.map"
README_TEXT = b"".join(b"line %d: reeds in the marsh\n" % i for i in range(200))
GOOD = [
    ("vant.exe", b"MZ" + bytes(300), pack.DEFLATED),
    ("worlds/Quillmarsh/", None, pack.STORED),
    (MAP, b"name Quillmarsh\n", pack.DEFLATED),
    ("title.png", b"\x89PNG not really", pack.STORED),
    ("readme.txt", README_TEXT, pack.DEFLATED),
]
TITLE, README = 4, 5  # 1-based numbers of the entries the cases below spoil
README_PAYLOAD = pack.prepare(*GOOD[README - 1]).payload
ADDED = len(GOOD) + 1  # number of an entry added after GOOD
PIECE = check_archive.IN_CHUNK   # the checker reads data this much at a time
NOISE = random.Random(3).randbytes(5 * PIECE + 7)


def run_check(data, *options, exe="./vant.exe", map_file=MAP):
    """check_archive.py's exit code and stderr for an archive of these bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "payload.zip")
        path.write_bytes(data)
        return run_check_file(path, *options, exe=exe, map_file=map_file)


def run_check_file(path, *options, exe="./vant.exe", map_file=MAP):
    """check_archive.py's exit code and stderr for the archive at path."""
    argv = ["check_archive.py", str(path), "--game-exe", exe, "--map", map_file, *options]
    err = io.StringIO()
    with mock.patch.object(sys, "argv", argv), contextlib.redirect_stderr(err):
        try:
            check_archive.main()
        except SystemExit as e:
            return e.code, err.getvalue()
    raise AssertionError("check_archive.main() did not exit")


def written(records):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "a.zip")
        pack.write_records(path, records)
        return bytearray(path.read_bytes())


def archive(entries=GOOD):
    return written([pack.prepare(*e) for e in entries])


def raw(name, flags=0, data=b"x"):
    """A stored entry under a raw name with raw flags, as no packer of ours writes it."""
    return pack.Record(name, pack.STORED, zlib.crc32(data), len(data), data, False, flags)


def with_entry(name, data=b"x"):
    """GOOD and one more entry: a str name as the packer writes it, a bytes name raw."""
    extra = pack.prepare(name, data, pack.DEFLATED) if isinstance(name, str) else raw(name)
    return written([pack.prepare(*e) for e in GOOD] + [extra])


def with_record(number, **changes):
    """GOOD written with one entry's record changed, e.g. its data or declared size."""
    records = [pack.prepare(*e) for e in GOOD]
    records[number - 1] = records[number - 1]._replace(**changes)
    return written(records)


class Pipe(io.RawIOBase):
    """What zipfile writes to a file it cannot seek in, kept in `out`: the
    sizes and CRCs go in data descriptors."""

    def __init__(self):
        super().__init__()
        self.out = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.out.extend(b)
        return len(b)


def streamed():
    """GOOD as zipfile writes it to a pipe: sizes and CRCs in data descriptors."""
    pipe = Pipe()
    with zipfile.ZipFile(pipe, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, _ in GOOD:
            z.writestr(name, data or b"")
    return pipe.out


def rewrite(layout, fields, data, pos, changes):
    """Replace fields of the record at pos by name; return the record as it was."""
    record = fields._make(layout.unpack_from(data, pos))
    layout.pack_into(data, pos, *record._replace(**changes))
    return record


def end_record(data):
    return EndRecord._make(END.unpack_from(data, len(data) - END.size))


def central_positions(data):
    """Where the central records begin, in an archive whose end record
    gives where its central directory begins."""
    positions, pos = [], end_record(data).cd_start
    while data[pos:pos + 4] == b"PK\1\2":
        positions.append(pos)
        record = CentralRecord._make(CENTRAL.unpack_from(data, pos))
        pos += CENTRAL.size + record.name_len + record.extra_len + record.comment_len
    return positions


def patched(entry=None, central=None, local=None, end=None, data=None):
    """An archive, GOOD unless data is given, with fields of entry's central
    record and local header and of the end record replaced by name."""
    data = archive() if data is None else data
    if entry is not None:
        record = rewrite(CENTRAL, CentralRecord, data, central_positions(data)[entry - 1],
                         central or {})
        rewrite(LOCAL, LocalHeader, data, record.offset, local or {})
    rewrite(END, EndRecord, data, len(data) - END.size, end or {})
    return data


def central_record(data, entry):
    return CentralRecord._make(CENTRAL.unpack_from(data, central_positions(data)[entry - 1]))


def data_start(data, entry):
    offset = central_record(data, entry).offset
    local = LocalHeader._make(LOCAL.unpack_from(data, offset))
    return offset + LOCAL.size + local.name_len + local.extra_len


def descriptor_start(data, entry):
    """Where entry's data descriptor begins, with its signature as zipfile writes it."""
    at = data_start(data, entry) + central_record(data, entry).csize
    assert data[at:at + 4] == DESCRIPTOR_SIG.to_bytes(4, "little")
    return at


def flipped(entry, at, data=None):
    """An archive with one bit changed `at` bytes into entry's data."""
    data = archive() if data is None else data
    data[data_start(data, entry) + at] ^= 0x10
    return data


def with_central_copy(entry, data=None, **changes):
    """An archive whose central directory lists entry once more, with changes."""
    data = archive() if data is None else data
    positions = central_positions(data) + [len(data) - END.size]
    start, stop = positions[entry - 1], positions[entry]
    record = CentralRecord._make(CENTRAL.unpack_from(data, start))
    copy = CENTRAL.pack(*record._replace(**changes)) + data[start + CENTRAL.size:stop]
    end = end_record(data)
    end = end._replace(entries_here=end.entries + 1, entries=end.entries + 1,
                       cd_size=end.cd_size + len(copy))
    return data[:-END.size] + copy + END.pack(*end)


def nested():
    """GOOD with a stored entry whose data holds two whole entries, which the
    central directory lists as well: the same bytes unpacked twice."""
    inner = written([pack.prepare(*GOOD[TITLE - 1])] * 2)
    inner_offsets = [central_record(inner, n).offset for n in (1, 2)]
    outer = pack.prepare("outer.bin", bytes(inner[:end_record(inner).cd_start]), pack.STORED)
    data = written([pack.prepare(*e) for e in GOOD] + [outer])
    for offset in inner_offsets:
        data = with_central_copy(TITLE, data, offset=data_start(data, ADDED) + offset)
    return data


def damaged_block(text):
    """Deflate data followed by a block of the reserved type 3."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(text) + c.flush(zlib.Z_FULL_FLUSH) + b"\x07\x00\x00"


def without_last_descriptor():
    """Data descriptors, the last of which (README's) is missing."""
    data = streamed()
    start, cd_start = descriptor_start(data, README), end_record(data).cd_start
    data = patched(end={"cd_start": start}, data=data)
    return data[:start] + data[cd_start:]


def descriptor_crc_changed():
    data = streamed()
    data[descriptor_start(data, README) + 4] ^= 1
    return data


def entry_lines(err, entry):
    """The lines of stderr about the entry numbered `entry`."""
    return "\n".join(line for line in err.splitlines() if f"payload.zip: entry {entry} " in line)


def name_table():
    """The entry names shared with the launcher's own tests (tests/entry_names.txt):
    the good ones as text, the bad ones as raw bytes with the rule each breaks."""
    good, bad = [], []
    for line in (Path(__file__).resolve().parents[1] / "entry_names.txt").read_text("utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        verdict, name, *rule = line.split("\t")
        raw_name = codecs.escape_decode(name.encode("utf-8"))[0]
        if verdict == "ok":
            good.append(raw_name.decode("utf-8"))
        else:
            bad.append((raw_name, 0 if raw_name.isascii() else FLAG_UTF8, rule[0]))
    return good, bad


GOOD_NAMES, SHARED_BAD_NAMES = name_table()

# Raw names (with the UTF-8 flag where it is set) and the rule each breaks:
# the shared table's, and those that only the build sees (the flag itself,
# the game executable's place).
BAD_NAMES = SHARED_BAD_NAMES + [
    (b"vant.exe/", 0, "folder entry where the game executable must be"),
    (b"VANT.Exe/", 0, "folder entry where the game executable must be"),
    ("caf\u00e9.txt".encode(), 0, "non-ASCII name without the UTF-8 flag"),
    (b"caf\xe9.txt", FLAG_UTF8, "not valid UTF-8"),
]

# Names that are one file or folder to Windows: the last of each is refused.
CLASHES = [
    (["readme.txt", "README.TXT"], 'is the same name as "readme.txt" to Windows'),
    (["\u00c9lan.txt", "\u00e9lan.txt"], "same name as"),
    (["\u03a9mega", "\u03c9mega"], "same name as"),
    (["twice.txt", "twice.txt"], "same name as"),
    (["data", "DATA/x.bin"], 'is one name with "data" to Windows, as a file and a folder'),
    (["data", "DATA/\u00e9t\u00e9.txt"], 'is one name with "data" to Windows, as a file and a folder'),
    (["Data/x.bin", "data"], 'is one name with "Data/x.bin"'),
    (["levels/", "LEVELS"], 'is one name with "levels/"'),
]

# Damaged archives and the rule each breaks, as a pattern for the line
# about the entry numbered (None: a line about the archive as a whole).
DAMAGED = [
    ("flipped bit in deflate data", README, flipped(README, 200),
     r"deflate data|data has CRC-32|inflates to"),
    ("stored data altered", TITLE, flipped(TITLE, 3), "data has CRC-32"),
    ("stored data altered in its last piece", ADDED,
     flipped(ADDED, len(NOISE) - 2, archive(GOOD + [("noise.ogg", NOISE, pack.STORED)])),
     "data has CRC-32"),
    ("wrong CRC", README, with_record(README, crc=zlib.crc32(README_TEXT) ^ 1),
     "data has CRC-32"),
    ("reserved block type", README, with_record(README, payload=damaged_block(README_TEXT)),
     "deflate data damaged"),
    ("stream ends early", README,
     with_record(README, payload=README_PAYLOAD[:200]), "ends early"),
    ("stream runs past", README,
     with_record(README, payload=README_PAYLOAD + b"\0\0\0"),
     "ends 3 bytes before its compressed size"),
    ("declared size larger", README, with_record(README, size=len(README_TEXT) + 1),
     f"inflates to {len(README_TEXT)} bytes, not its size of {len(README_TEXT) + 1}"),
    ("declared size smaller", README, with_record(README, size=len(README_TEXT) - 1),
     "inflates to more than its size"),
    ("stored sizes differ", TITLE, with_record(TITLE, size=3), "stored, but its compressed size"),
    ("same bytes listed twice", ADDED, with_central_copy(TITLE),
     f'overlap those of entry {TITLE} "title.png"'),
    ("entries inside another's data", ADDED + 2, nested(),
     f'overlap those of entry {ADDED} "outer.bin"'),
    ("runs into the central directory", README,
     patched(README, central={"csize": 600}, local={"csize": 600}), "run into the central"),
    ("local method differs", README, patched(README, local={"method": 0}),
     "local header gives method 0x0, the central directory 0x8"),
    ("local flags differ", ADDED, patched(ADDED, local={"flags": 0}, data=with_entry("été.txt")),
     "local header gives flags 0x0, the central directory 0x800"),
    ("local CRC differs", README, patched(README, local={"crc": 1}), "local header gives CRC-32"),
    ("local compressed size differs", README, patched(README, local={"csize": 5}),
     "local header gives compressed size 0x5"),
    ("local size differs", README, patched(README, local={"usize": 5}),
     "local header gives size 0x5"),
    ("local name differs", README, patched(README, central={"offset": 0}),
     "local header has a different name"),
    ("data descriptor differs", README, descriptor_crc_changed(), "data descriptor disagrees"),
    ("data descriptor missing", README, without_last_descriptor(), "run into the central"),
    ("entry count too low", None, patched(end={"entries_here": 4, "entries": 4}),
     "entry count 4 .* does not match the 5 entries"),
    ("entry count too high", None, patched(end={"entries_here": 6, "entries": 6}),
     "entry count 6 .* does not match the 5 entries"),
]


def with_comment():
    return patched(end={"comment_len": 5}) + b"hello"


def with_zip64_end_across_pieces():
    """A ZIP64 end record without its locator after the central directory,
    its signature split between two of the pieces the checker reads."""
    data = archive()
    eocd = len(data) - END.size
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 0, 0, 0, 0)
    return data[:eocd] + bytes(PIECE - 2) + record + data[eocd:]


def zip64_archive(entries=GOOD):
    """entries packed with the ZIP64 end record, and with ZIP64 sizes for
    those of README's size or more (README alone among GOOD's)."""
    with mock.patch.multiple(pack, ZIP64_ENTRIES=0, ZIP64_FILE_SIZE=len(README_TEXT)):
        return archive(entries)


def split(data):
    """(Each entry of an archive as [central record, name, its extra field,
    local header, its extra field, its data and descriptor], whether it
    has the ZIP64 end record)."""
    cd_start = end_record(data).cd_start
    entries = []
    for pos in central_positions(data):
        central = CentralRecord._make(CENTRAL.unpack_from(data, pos))
        at = pos + CENTRAL.size
        local = LocalHeader._make(LOCAL.unpack_from(data, central.offset))
        local_at = central.offset + LOCAL.size + local.name_len
        entries.append([central, bytes(data[at:at + central.name_len]),
                        bytes(data[at + central.name_len:][:central.extra_len]),
                        local, bytes(data[local_at:local_at + local.extra_len])])
    starts = sorted(entry[0].offset for entry in entries) + [cd_start]
    for entry in entries:
        start = entry[0].offset + LOCAL.size + entry[3].name_len + entry[3].extra_len
        entry.append(bytes(data[start:starts[starts.index(entry[0].offset) + 1]]))
    return entries, data[len(data) - END.size - ZIP64_LOCATOR.size:][:4] == b"PK\6\7"


def joined(entries, zip64_end):
    """The archive of split's entries, each where the ones before it end.
    An offset at its all-ones value stays so."""
    out, central = bytearray(), bytearray()
    for record, name, extra, local, local_extra, body in entries:
        offset = record.offset if record.offset == LIMIT_32 else len(out)
        out += LOCAL.pack(*local._replace(extra_len=len(local_extra))) + name + local_extra + body
        central += CENTRAL.pack(*record._replace(extra_len=len(extra), offset=offset)) + name + extra
    with mock.patch.object(pack, "ZIP64_ENTRIES", 0 if zip64_end else pack.ZIP64_ENTRIES):
        return bytearray(out + central + pack.end_records(len(entries), len(out), len(central)))


def relaid(entry, central=None, extra=None, local=None, local_extra=None, data=None):
    """An archive, zip64_archive() unless data is given, with entry's
    central record and local header fields replaced by name and their
    extra fields by the bytes given, the records around them moved to fit."""
    entries, zip64_end = split(zip64_archive() if data is None else data)
    record, name, old_extra, header, old_local_extra, body = entries[entry - 1]
    entries[entry - 1] = [record._replace(**(central or {})), name, old_extra if extra is None else extra,
                          header._replace(**(local or {})), old_local_extra if local_extra is None else local_extra,
                          body]
    return joined(entries, zip64_end)


def zip64_ended(end=None, locator=None, record=None, data=None):
    """An archive, zip64_archive() unless data is given, with fields of its
    end record, ZIP64 locator and ZIP64 end record replaced by name."""
    data = zip64_archive() if data is None else data
    at = len(data) - END.size
    rewrite(END, EndRecord, data, at, end or {})
    rewrite(ZIP64_LOCATOR, Zip64Locator, data, at - ZIP64_LOCATOR.size, locator or {})
    rewrite(ZIP64_END, Zip64End, data, at - ZIP64_LOCATOR.size - ZIP64_END.size, record or {})
    return data


def zip64_end_moved():
    """zip64_archive() with 4 bytes between its central directory and its
    ZIP64 end record, which its locator points to."""
    data = zip64_archive()
    at = len(data) - END.size - ZIP64_LOCATOR.size - ZIP64_END.size
    data[at:at] = b"\0" * 4
    return zip64_ended(locator={"end_offset": at + 4}, data=data)


def zipfile_written(entries=GOOD, stream=False):
    """entries as zipfile writes them, with ZIP64 sizes in every local
    header; to a pipe, with sizes in data descriptors of 8-byte sizes."""
    target = Pipe() if stream else io.BytesIO()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, _ in entries:
            with z.open(name, "w", force_zip64=True) as f:
                f.write(data or b"")
    return target.out if stream else bytearray(target.getvalue())


def descriptor_flipped():
    """ZIP64 data descriptors, README's size in its changed past 32 bits."""
    data = zipfile_written(stream=True)
    data[descriptor_start(data, README) + 4 + 4 + 8 + 4] ^= 1
    return data


ZIP64_README = (len(README_TEXT), len(README_PAYLOAD))   # README's size and compressed size
README_SIZES = struct.pack("<HHQQ", 1, 16, *ZIP64_README)
CD_START, CD_SIZE = end_record(zip64_archive()).cd_start, end_record(zip64_archive()).cd_size
ZIP64_AT = CD_START + CD_SIZE   # where the ZIP64 end record of zip64_archive() is

# Archives with ZIP64 records that agree with each other and with the rest.
ZIP64_ACCEPTED = [
    ("ZIP64 end record and sizes", zip64_archive()),
    ("end record at its all-ones values", zip64_ended(end=dict(
        disk=LIMIT_16, cd_disk=LIMIT_16, entries_here=LIMIT_16, entries=LIMIT_16, cd_size=LIMIT_32,
        cd_start=LIMIT_32))),
    ("ZIP64 end record where none is needed", zip64_ended(end={"entries_here": 5, "entries": 5})),
    ("every field of an entry in its extra field, in order",
     relaid(1, central=dict(csize=LIMIT_32, usize=LIMIT_32, offset=LIMIT_32, disk=LIMIT_16),
            extra=struct.pack("<HHQQQI", 1, 28, 302, len(pack.prepare(*GOOD[0]).payload), 0, 0),
            local=dict(csize=LIMIT_32, usize=LIMIT_32),
            local_extra=struct.pack("<HHQQ", 1, 16, 302, len(pack.prepare(*GOOD[0]).payload)))),
    ("offset in the extra field", relaid(1, central={"offset": LIMIT_32}, extra=struct.pack("<HHQ", 1, 8, 0))),
    ("ZIP64 sizes in local headers only (zipfile, force_zip64)", zipfile_written()),
    ("ZIP64 data descriptors (zipfile to a pipe, force_zip64)", zipfile_written(stream=True)),
    ("time stamp extra field in a local header", relaid(README, local_extra=struct.pack("<HHBI", 0x5455, 5, 1, 0),
                                                        data=archive())),
    ("ZIP64 extra field after another", relaid(README, extra=struct.pack("<HHBI", 0x5455, 5, 1, 0) + README_SIZES,
                                               local_extra=README_SIZES + struct.pack("<HHBI", 0x5455, 5, 1, 0))),
]

# Damaged ZIP64 records and what is said of them: of the entry numbered,
# or (None) of the archive.
ZIP64_DAMAGED = [
    # The end records.
    ("entry count at all-ones without a locator", None,
     patched(end={"entries_here": LIMIT_16, "entries": LIMIT_16}),
     "end-of-central-directory record gives the entry count on this disk, entry count at the all-ones "
     "value that points to ZIP64 records, but no ZIP64 locator stands before it"),
    ("offset at all-ones without a locator", None, patched(end={"cd_start": LIMIT_32}),
     "end-of-central-directory record gives the central directory offset at the all-ones value"),
    ("ZIP64 end record without its locator", None, with_zip64_end_across_pieces(),
     "ZIP64 end-of-central-directory record without its locator before the end-of-central-directory record"),
    ("locator on disk 1", None, zip64_ended(locator={"end_disk": 1}),
     "ZIP64 end-of-central-directory locator gives disk 1 of 1: the archive must be one file, disk 0 of 1"),
    ("locator of 2 disks", None, zip64_ended(locator={"disks": 2}),
     "ZIP64 end-of-central-directory locator gives disk 0 of 2"),
    ("locator pointing elsewhere", None, zip64_ended(locator={"end_offset": CD_START}),
     f"ZIP64 end-of-central-directory locator points at offset {CD_START}, not at the ZIP64 end record "
     f"right before it (offset {ZIP64_AT})"),
    ("ZIP64 end record's signature", None, zip64_ended(record={"signature": 0x06054B50}),
     f"no ZIP64 end-of-central-directory record at offset {ZIP64_AT}, where its locator points"),
    ("ZIP64 end record's size", None, zip64_ended(record={"record_size": 52}),
     "ZIP64 end-of-central-directory record gives its size as 52, not 44: no extensible data allowed"),
    ("ZIP64 end record on disk 1", None, zip64_ended(end={"disk": LIMIT_16}, record={"disk": 1}),
     "archive spans several disks"),
    ("ZIP64 directory on disk 1", None, zip64_ended(end={"cd_disk": 1}, record={"cd_disk": 1}),
     "archive spans several disks"),
    ("ZIP64 entries on this disk not all", None, zip64_ended(record={"entries_here": 4}),
     "archive spans several disks"),
    ("end record's offset not the ZIP64 one", None, zip64_ended(end={"cd_start": CD_START + 1}),
     f"end-of-central-directory record gives the central directory offset {CD_START + 1}, "
     f"the ZIP64 end record {CD_START}"),
    ("end record's count not the ZIP64 one", None, zip64_ended(end={"entries": 4}),
     "end-of-central-directory record gives the entry count 4, the ZIP64 end record 5"),
    ("ZIP64 end record apart from the central directory", None, zip64_end_moved(),
     "central directory does not end where the ZIP64 end-of-central-directory record begins"),
    ("ZIP64 entry count wrong", None, zip64_ended(record={"entries_here": 6, "entries": 6}),
     "entry count 6 in the end-of-central-directory record does not match the 5 entries"),
    # The central records.
    ("compressed size at all-ones without the extra field", README, patched(README, central={"csize": LIMIT_32}),
     'entry 5 "readme.txt": compressed size at the all-ones value that points to a ZIP64 extra field, '
     "but the entry has none"),
    ("sizes at all-ones without the extra field", README, relaid(README, extra=b""),
     "size and compressed size at the all-ones value that points to a ZIP64 extra field, but the entry has none"),
    ("extra field for fields not at their limit", 1,
     relaid(1, extra=struct.pack("<HHQQ", 1, 16, 302, len(pack.prepare(*GOOD[0]).payload))),
     "ZIP64 extra field of 16 bytes, where its fields at their all-ones value (none) take 0: "
     "it must hold those, and only those"),
    ("extra field with a size not at its limit", README, relaid(README, central={"csize": ZIP64_README[1]}),
     "ZIP64 extra field of 16 bytes, where its fields at their all-ones value (size) take 8"),
    ("extra field short of a size", README, relaid(README, extra=struct.pack("<HHQ", 1, 8, ZIP64_README[0])),
     "ZIP64 extra field of 8 bytes, where its fields at their all-ones value (size and compressed size) "
     "take 16"),
    ("extra field's sizes swapped", README,
     relaid(README, extra=struct.pack("<HHQQ", 1, 16, *reversed(ZIP64_README))),
     "local header's ZIP64 extra field gives size 0x%x, the central directory 0x%x" % ZIP64_README),
    ("extra field past the end", README, relaid(README, extra=struct.pack("<HH", 1, 24) + README_SIZES[4:]),
     "ZIP64 extra field runs past the end of the extra fields"),
    ("two ZIP64 extra fields", README, relaid(README, extra=README_SIZES * 2),
     "2 ZIP64 extra fields, where a reader would take one"),
    ("disk number from the extra field", 1,
     relaid(1, central={"disk": LIMIT_16}, extra=struct.pack("<HHI", 1, 4, 1)),
     "starts on disk 1, not disk 0"),
    # The local headers.
    ("local header without the extra field", README, relaid(README, local_extra=b""),
     "local header has no ZIP64 extra field, where the central directory gives ZIP64 sizes"),
    ("local header's extra field gives another size", README,
     relaid(README, local_extra=struct.pack("<HHQQ", 1, 16, ZIP64_README[0] + 1, ZIP64_README[1])),
     f"local header's ZIP64 extra field gives size {ZIP64_README[0] + 1:#x}, "
     f"the central directory {ZIP64_README[0]:#x}"),
    ("local header's extra field gives a size past 32 bits", README,
     relaid(README, local_extra=struct.pack("<HHQQ", 1, 16, ZIP64_README[0], ZIP64_README[1] + (1 << 32))),
     f"local header's ZIP64 extra field gives compressed size {ZIP64_README[1] + (1 << 32):#x}"),
    ("local header's size beside the extra field", README, relaid(README, local={"csize": ZIP64_README[1]}),
     f"local header gives compressed size {ZIP64_README[1]:#x} beside its ZIP64 extra field, not 0xffffffff"),
    ("local header's extra field past the end", README,
     relaid(README, local_extra=struct.pack("<HH", 1, 24) + README_SIZES[4:]),
     "local header: ZIP64 extra field runs past the end of the extra fields"),
    ("local header's extra field short", README,
     relaid(README, local_extra=struct.pack("<HHQ", 1, 8, ZIP64_README[0])),
     "local header's ZIP64 extra field holds 8 bytes, not the 16 of both sizes"),
    ("local extra field only, sizes beside it", README, relaid(README, local_extra=README_SIZES, data=archive()),
     f"local header gives compressed size {ZIP64_README[1]:#x} beside its ZIP64 extra field, not 0xffffffff"),
    ("local extra field only, another size", README,
     relaid(README, local=dict(csize=LIMIT_32, usize=LIMIT_32), data=archive(),
            local_extra=struct.pack("<HHQQ", 1, 16, ZIP64_README[0] - 1, ZIP64_README[1])),
     f"local header's ZIP64 extra field gives size {ZIP64_README[0] - 1:#x}"),
    ("ZIP64 data descriptor past 32 bits", README, descriptor_flipped(),
     "data descriptor disagrees with the central directory"),
]

# A hole in a file of tmpfs reads as zeros without filling memory, where
# on a disk 4 GiB of it take seconds more.
SPARSE_DIR = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def sparse_archive(path, size, declared):
    """At path, the game, 64 MiB of zeros deflated and size zero bytes
    stored, which the central directory gives as declared bytes; the
    stored zeros a hole in the file.  The records are written by the
    packer's own functions."""
    deflated = 64 << 20
    records = [pack.prepare(*GOOD[0]),
               pack.Record(b"zeros.dat", pack.DEFLATED, zeros_crc(deflated), deflated,
                           zeros_stream(deflated), False)]
    zeros = pack.Record(b"zeros.bin", pack.STORED, zeros_crc(size), size, b"", False)
    central = bytearray()
    with open(path, "wb") as f:
        for rec in records:
            central += pack.central_record(rec, rec.crc, len(rec.payload), rec.size, f.tell())
            f.write(pack.local_header(rec, rec.crc, len(rec.payload), rec.size) + rec.payload)
        central += pack.central_record(zeros, zeros.crc, size, declared, f.tell())
        f.write(pack.local_header(zeros, zeros.crc, size, size))
        cd_start = f.seek(size, os.SEEK_CUR)
        f.write(central + pack.end_records(3, cd_start, len(central)))


class CheckerTest(unittest.TestCase):
    def assertPasses(self, data, *options, **names):
        self.assertEqual(run_check(data, *options, **names), (0, ""))

    def test_accepts_good_names(self):
        for name in GOOD_NAMES:
            if name in {e[0] for e in GOOD}:
                continue  # in every archive here already: twice would be one name twice
            with self.subTest(name):
                self.assertPasses(with_entry(name, None if name.endswith("/") else b"x"))

    def test_rejects_each_bad_name(self):
        for name, flags, rule in BAD_NAMES:
            with self.subTest(name):
                data = written([pack.prepare(*e) for e in GOOD] + [raw(name, flags)])
                code, err = run_check(data)
                self.assertEqual(code, 1)
                line = entry_lines(err, ADDED)
                self.assertIn(f'entry {ADDED} "{shown(name)}": ', line)
                self.assertIn(rule, line)

    def test_rejects_names_windows_takes_for_one(self):
        for names, rule in CLASHES:
            with self.subTest(names):
                data = written([pack.prepare(*e) for e in GOOD]
                               + [pack.prepare(n, None if n.endswith("/") else b"x", pack.STORED) for n in names])
                code, err = run_check(data)
                self.assertEqual(code, 1, err)
                line = entry_lines(err, ADDED + len(names) - 1)
                self.assertIn(f'"{shown(names[-1].encode())}": ', line)
                self.assertIn(rule, line)
        self.assertPasses(written([pack.prepare(*e) for e in GOOD]
                                  + [pack.prepare(n, None, pack.STORED) for n in ("data/", "data/")]))

    def test_rejects_the_name_the_game_is_written_under(self):
        code, err = run_check(with_entry("VANT.exe.Partial"))
        self.assertEqual(code, 1, err)
        self.assertIn("the name the launcher writes the game executable under", entry_lines(err, ADDED))

    def test_rejects_a_folder_entry_with_data(self):
        data = written([pack.prepare(*e) for e in GOOD] + [raw(b"levels/", 0, b"lost")])
        code, err = run_check(data)
        self.assertEqual(code, 1)
        self.assertIn("folder entry (its name ends in '/') with data", entry_lines(err, ADDED))

    def test_names_the_launcher_keeps_are_refused_when_asked(self):
        for name in ("~QMSH_record", "saves/~qmsh_partial", "~QmSh_/x.txt"):
            with self.subTest(name):
                data = with_entry(name)
                self.assertPasses(data)
                code, err = run_check(data, "--reserved", "~QMSH_")
                self.assertEqual(code, 1)
                self.assertIn('begins with "~QMSH_"', entry_lines(err, ADDED))
        self.assertPasses(with_entry("saves/QMSH_record~"), "--reserved", "~QMSH_")

    def test_shows_names_readably(self):
        self.assertEqual(shown(b"tab\there\0"), "tab\\x09here\\x00")
        self.assertEqual(shown(b"caf\xe9"), "caf\\xe9")
        self.assertEqual(shown("été".encode()), "été")

    def test_accepts_good_archives(self):
        cases = {
            "plain": archive(),
            "empty file": with_entry("empty.txt", b""),
            "data descriptors": streamed(),
            "flagged ASCII name": written([pack.prepare(*e) for e in GOOD]
                                          + [raw(b"a.txt", FLAG_UTF8)]),
        }
        for label, data in cases.items():
            with self.subTest(label):
                self.assertPasses(data)
        with self.subTest("required entries in another case"):
            self.assertPasses(archive(), exe="./VANT.exe", map_file=MAP.upper())

    def test_rejects_each_damaged_archive(self):
        for label, entry, data, rule in DAMAGED:
            with self.subTest(label):
                code, err = run_check(data)
                self.assertEqual(code, 1)
                self.assertRegex(entry_lines(err, entry) if entry else err, rule)

    def test_rejects_each_broken_rule(self):
        cases = [
            ("encrypted", patched(README, central={"flags": 1}, local={"flags": 1}),
             [f'entry {README} "readme.txt"', "encrypted"]),
            ("bzip2", patched(README, central={"method": 12}, local={"method": 12}),
             [f'entry {README} "readme.txt"', "compression method 12"]),
            ("lzma", patched(README, central={"method": 14}, local={"method": 14}),
             [f'entry {README} "readme.txt"', "compression method 14"]),
            ("trailing bytes", archive() + b"junk", ["4 trailing bytes"]),
            ("archive comment", with_comment(), ["comment"]),
            ("comment length past the end", patched(end={"comment_len": 5}), ["comment"]),
            ("central directory longer than stated", patched(README, central={"comment_len": 5}),
             ["central directory overruns its stated size"]),
            ("this disk not 0", patched(end={"disk": 1}), ["disk"]),
            ("directory's disk not 0", patched(end={"cd_disk": 1}), ["disk"]),
            ("entry's disk not 0", patched(README, central={"disk": 1}),
             [f"entry {README} ", "disk"]),
            ("no local header", patched(README, central={"offset": 3}),
             [f'entry {README} "readme.txt"', "local header"]),
            ("game missing", archive(GOOD[1:]), ['the game executable "vant.exe" is missing']),
            ("map missing", archive(GOOD[:2] + GOOD[3:]), [f'the map file "{MAP}" is missing']),
            ("map only a directory", archive(GOOD[:2] + [(MAP + "/", None, 0)] + GOOD[3:]),
             [f'the map file "{MAP}" is missing']),
            ("not an archive", b"MZ" + bytes(100), ["not a ZIP archive"]),
        ]
        for label, data, expected in cases:
            with self.subTest(label):
                code, err = run_check(data)
                self.assertEqual(code, 1)
                self.assertIn("payload.zip: ", err)
                for text in expected:
                    self.assertIn(text, err)

    def test_accepts_zip64_records_that_agree(self):
        for label, data in ZIP64_ACCEPTED:
            with self.subTest(label):
                self.assertPasses(data)
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    self.assertIsNone(z.testzip())
                    self.assertEqual([(i.filename, z.read(i)) for i in z.infolist()],
                                     [(name, content or b"") for name, content, _ in GOOD])

    def test_rejects_each_damaged_zip64_record(self):
        for label, entry, data, message in ZIP64_DAMAGED:
            with self.subTest(label):
                code, err = run_check(data)
                self.assertEqual(code, 1)
                self.assertIn(message, entry_lines(err, entry) if entry else err)

    def test_accepts_an_archive_of_more_than_65535_entries_from_zipfile(self):
        # Its end record counts 0xFFFF entries; the game and the map come
        # last, past what 16 bits count.
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp, "many.zip")
            with zipfile.ZipFile(path, "w") as z:
                for i in range(70_000):
                    z.writestr(f"levels/{i // 1000}/{i}.dat", b"")
                for name, data, method in GOOD:
                    z.writestr(name, data or b"", method)
            data = path.read_bytes()
            self.assertEqual(end_record(data).entries, LIMIT_16)
            self.assertEqual(run_check_file(path), (0, ""))

    def test_checks_an_entry_of_more_than_4_gib_in_little_memory(self):
        # Stored zeros in a sparse file, and zeros deflated: sizes and the
        # central directory's offset past 32 bits, the data read in pieces.
        size = (1 << 32) + 1
        with tempfile.TemporaryDirectory(dir=SPARSE_DIR) as tmp:
            path = Path(tmp, "payload.zip")
            sparse_archive(path, size, size)
            tracemalloc.start()
            try:
                self.assertEqual(run_check_file(path, map_file=""), (0, ""))
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            self.assertLess(peak, 4 << 20)
            with zipfile.ZipFile(path) as z, z.open("zeros.bin") as f:
                self.assertEqual(z.getinfo("zeros.bin").file_size, size)
                self.assertEqual(f.read(1 << 20), bytes(1 << 20))
            # Its size wrong only past 32 bits: refused before its data is read.
            sparse_archive(path, size, size + (1 << 32))
            code, err = run_check_file(path, map_file="")
            self.assertEqual(code, 1)
            self.assertIn(f"stored, but its compressed size {size} is not its size {size + (1 << 32)}",
                          entry_lines(err, 3))
            self.assertIn(f"local header's ZIP64 extra field gives size {size:#x}, "
                          f"the central directory {size + (1 << 32):#x}", entry_lines(err, 3))

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp, "payload.zip")
            for data, code in ((archive(), 0), (with_entry("nul.txt"), 1)):
                with self.subTest(code=code):
                    path.write_bytes(data)
                    r = subprocess.run([sys.executable, "-B", CHECK, path, "--game-exe",
                                        "./vant.exe", "--map", MAP], capture_output=True, text=True)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertEqual(r.stderr, "" if code == 0 else
                                     f'{path}: entry {ADDED} "nul.txt": element "nul.txt" '
                                     "is a device name to Windows\n")

    def test_inflates_large_entries_in_pieces(self):
        # Many pieces of input; many pieces of output from one of input,
        # the last of them full or not.
        out = check_archive.OUT_CHUNK
        big = [("noise.bin", NOISE), ("zeros.bin", bytes(3 * out)),
               ("zeros and one.bin", bytes(2 * out + 1))]
        entries = [(name, data, pack.DEFLATED) for name, data in big]
        self.assertPasses(archive(GOOD + entries + [("noise.ogg", NOISE, pack.STORED)]))
        for name, data in big:
            with self.subTest(name):
                record = pack.prepare(name, data, pack.DEFLATED)
                wrong = written([pack.prepare(*e) for e in GOOD]
                                + [record._replace(size=len(data) - 1)])
                self.assertIn("inflates to more than its size", run_check(wrong)[1])


if __name__ == "__main__":
    unittest.main()
