import codecs
import contextlib
import io
import random
import struct
import subprocess
import sys
import tempfile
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
    CENTRAL, DESCRIPTOR_SIG, END, FLAG_UTF8, LOCAL, CentralRecord, EndRecord, LocalHeader,
    shown)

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


def streamed():
    """GOOD as zipfile writes it to a pipe: sizes and CRCs in data descriptors."""
    class Pipe(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            out.extend(b)
            return len(b)
    out = bytearray()
    with zipfile.ZipFile(Pipe(), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, _ in GOOD:
            z.writestr(name, data or b"")
    return out


def rewrite(layout, fields, data, pos, changes):
    """Replace fields of the record at pos by name; return the record as it was."""
    record = fields._make(layout.unpack_from(data, pos))
    layout.pack_into(data, pos, *record._replace(**changes))
    return record


def end_record(data):
    return EndRecord._make(END.unpack_from(data, len(data) - END.size))


def central_positions(data):
    end = end_record(data)
    positions, pos = [], end.cd_start
    for _ in range(end.entries):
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


def with_local_extra(entry, extra):
    """GOOD with an extra field in entry's local header only, the records
    after it moved along."""
    data = archive()
    offset = central_record(data, entry).offset
    local = rewrite(LOCAL, LocalHeader, data, offset, {"extra_len": len(extra)})
    at = offset + LOCAL.size + local.name_len
    data[at:at] = extra
    data = patched(end={"cd_start": end_record(data).cd_start + len(extra)}, data=data)
    for pos in central_positions(data):
        record = CentralRecord._make(CENTRAL.unpack_from(data, pos))
        if record.offset > offset:
            rewrite(CENTRAL, CentralRecord, data, pos, {"offset": record.offset + len(extra)})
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


def with_zip64_end():
    data = archive()
    eocd = len(data) - END.size
    end = end_record(data)
    count = len(GOOD)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0,
                         count, count, end.cd_size, end.cd_start)
    locator = struct.pack("<IIQI", 0x07064B50, 0, eocd, 1)
    return data[:eocd] + record + locator + data[eocd:]


def with_zip64_end_across_pieces():
    """A ZIP64 end record without its locator after the central directory,
    its signature split between two of the pieces the checker reads."""
    data = archive()
    eocd = len(data) - END.size
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 0, 0, 0, 0)
    return data[:eocd] + bytes(PIECE - 2) + record + data[eocd:]


def zip64_extra(entry):
    """A ZIP64 extra field giving entry's real sizes."""
    record = central_record(archive(), entry)
    return struct.pack("<HHQQ", 0x0001, 16, record.usize, record.csize)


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
            ("ZIP64 end record", with_zip64_end(), ["ZIP64"]),
            ("ZIP64 end record without its locator", with_zip64_end_across_pieces(),
             ["no ZIP64 records allowed"]),
            ("central directory longer than stated", patched(README, central={"comment_len": 5}),
             ["central directory overruns its stated size"]),
            ("ZIP64 placeholder in end record", patched(end={"cd_start": 0xFFFFFFFF}),
             ["ZIP64"]),
            ("ZIP64 placeholder in entry", patched(README, central={"csize": 0xFFFFFFFF}),
             [f'entry {README} "readme.txt"', "ZIP64"]),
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

    def test_refuses_zip64_in_a_local_header_only(self):
        # The central records stay clean: only the local header tells.
        cases = [
            ("ZIP64 extra", zip64_extra(README), "no ZIP64 records allowed"),
            ("time stamp extra", struct.pack("<HHBI", 0x5455, 5, 1, 0), None),
        ]
        for label, extra, rule in cases:
            with self.subTest(label):
                data = with_local_extra(README, extra)
                self.assertEqual(central_record(data, README).extra_len, 0)
                code, err = run_check(data)
                if rule is None:
                    self.assertEqual((code, err), (0, ""))
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(rule, entry_lines(err, README))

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
