import contextlib
import hashlib
import io
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path
from unittest import mock

PAYLOAD = Path(__file__).resolve().parents[2] / "payload"
PACK = PAYLOAD / "pack.py"
CHECK = PAYLOAD / "check_archive.py"
MAP = "worlds/Quillmarsh/Quillmarsh.map"
sys.dont_write_bytecode = True
sys.path.insert(0, str(PAYLOAD))
from zip_format import (  # noqa: E402
    CENTRAL, END, FLAG_UTF8, LIMIT_16, LIMIT_32, LOCAL, ZIP64_END, ZIP64_LOCATOR, CentralRecord,
    EndRecord, LocalHeader, Zip64End, Zip64Locator)
import check_archive  # noqa: E402
import pack as pack_module  # noqa: E402
import zip_format  # noqa: E402
from big_entries import zeros_crc, zeros_stream  # noqa: E402

# What each file of the sample tree must be packed with.
METHODS = {
    "title.png": 0,
    "SHOT.JPG": 0,
    "graphics/tiles/grass.png": 0,
    "graphics/tiles/deep/mud.webp": 0,
    "sound/rain.ogg": 0,
    "bundle.zip": 0,
    "graphics/palette.bmp": 8,
    "graphics/tiles/grass.tga": 8,
    "sound/step.wav": 8,
    "a b/read me.txt": 8,
    "noise.bin": 8,
    "empty.txt": 8,
    "pngs.txt": 8,
    "mémoire/été.txt": 8,
    "音楽/テーマ.ogg": 0,
}
DIRS = ["a b", "graphics", "graphics/tiles", "graphics/tiles/deep", "sound", "unused",
        "mémoire", "音楽"]


def make_tree(root, order=1, mtime=None):
    rng = random.Random(5)
    contents = {name: (rng.randbytes(3000) if name == "noise.bin" else
                       b"" if name == "empty.txt" else name.encode() * 50)
                for name in sorted(METHODS)}
    for d in DIRS[::order]:
        Path(root, d).mkdir(parents=True, exist_ok=True)
    for name in sorted(METHODS)[::order]:
        path = Path(root, name)
        path.write_bytes(contents[name])
        if mtime:
            os.utime(path, (mtime, mtime))
    return contents


def pack(src, out, *options):
    return subprocess.run([sys.executable, PACK, *options, src, out],
                          capture_output=True, text=True)


class PackCase(unittest.TestCase):
    """The sample folder in a folder of its own, and ways to pack it."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.src = self.tmp / "src"
        self.contents = make_tree(self.src)

    def packed(self, *options):
        out = self.tmp / "out.zip"
        r = pack(self.src, out, *options)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def add_big_files(self, piece):
        """Files of several pieces, stored and deflated, beside the small
        ones; the first of them the slowest to deflate."""
        rng = random.Random(8)
        lines = b"".join(b"reed %d in the marsh\n" % rng.randrange(5000) for _ in range(2 * piece))
        big = {"big/a lines.txt": lines[:40 * piece + 3], "big/noise.ogg": rng.randbytes(2 * piece + 5),
               "big/noise.bin": rng.randbytes(6 * piece + 1), "big/lines.txt": lines[:5 * piece // 2],
               "big/one piece.txt": lines[:piece], "music/theme.ogg": rng.randbytes(3 * piece)}
        for name, data in big.items():
            Path(self.src, name).parent.mkdir(exist_ok=True)
            Path(self.src, name).write_bytes(data)
        return big

    def in_memory_archive(self):
        """The folder packed from each file's whole bytes, deflated in one
        call, one entry after the other: what reading in pieces on threads
        must give."""
        records = pack_module.folder_records(self.src)
        in_memory = [pack_module.prepare(r.name.decode(), Path(r.file.path).read_bytes(), r.method)
                     if isinstance(r, pack_module.FileRecord) else r for r in records]
        out = self.tmp / "in memory.zip"
        pack_module.write_records(out, in_memory)
        return out.read_bytes()

    def patched(self, **values):
        for name, value in values.items():
            patch = mock.patch.object(pack_module, name, value)
            patch.start()
            self.addCleanup(patch.stop)

    def slowed(self, name, seconds):
        """FileRecord.send, the file name taking seconds longer, as a big
        one would: the threads go on with the files after it."""
        send = pack_module.FileRecord.send

        def slow(rec, write):
            if rec.name == name.encode():
                time.sleep(seconds)
            return send(rec, write)
        return mock.patch.object(pack_module.FileRecord, "send", slow)


class PackTest(PackCase):
    def test_same_folder_gives_same_bytes(self):
        first = self.packed().read_bytes()
        for path in self.src.rglob("*"):
            os.utime(path, (1_700_000_000, 1_700_000_000))
        # The same content made in the opposite order and at another time.
        other = self.tmp / "other"
        make_tree(other, order=-1, mtime=1_500_000_000)
        for label, src in (("touched", self.src), ("remade", other)):
            with self.subTest(label):
                out = self.tmp / f"{label}.zip"
                self.assertEqual(pack(src, out).returncode, 0)
                self.assertEqual(out.read_bytes(), first)

    def test_the_same_bytes_on_any_number_of_threads(self):
        piece = 4096
        self.patched(PIECE=piece)
        big = self.add_big_files(piece)
        expected = self.in_memory_archive()
        # (label, threads, what else is so)
        cases = [
            ("one thread", 1, contextlib.nullcontext()),
            ("five threads", 5, contextlib.nullcontext()),
            ("the first file slow", 5, self.slowed("SHOT.JPG", 0.2)),
            ("room in memory for two pieces", 5, mock.patch.object(pack_module, "AHEAD", 2 * piece)),
            ("no room in memory", 5, mock.patch.object(pack_module, "AHEAD", 0)),
        ]
        for label, jobs, context in cases:
            with self.subTest(label), context:
                out = self.tmp / f"{label}.zip"
                pack_module.write_records(out, pack_module.folder_records(self.src), jobs)
                self.assertEqual(out.read_bytes(), expected)
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                self.assertEqual(self.packed("--jobs", jobs).read_bytes(), expected)
        with zipfile.ZipFile(self.packed()) as z:
            self.assertEqual({name: z.read(name) for name in big}, big)

    def test_reads_as_many_files_at_once_as_it_has_threads(self):
        send = pack_module.FileRecord.send
        lock, reading, most = threading.Lock(), [0], [0]

        def counted(rec, write):
            with lock:
                reading[0] += 1
                most[0] = max(most[0], reading[0])
            time.sleep(0.05)
            try:
                return send(rec, write)
            finally:
                with lock:
                    reading[0] -= 1

        for jobs in (1, 3):
            with self.subTest(jobs=jobs), mock.patch.object(pack_module.FileRecord, "send", counted):
                most[0] = 0
                pack_module.write_records(self.tmp / "out.zip", pack_module.folder_records(self.src), jobs)
                self.assertEqual(most[0], jobs)

    def test_deflated_data_waits_in_memory_up_to_ahead(self):
        # The threads race ahead of a slow first file; what they deflate
        # beyond AHEAD waits in files.
        piece = 4096
        self.patched(PIECE=piece, AHEAD=3 * piece)
        self.add_big_files(piece)
        expected = self.in_memory_archive()
        seen = []
        hold = pack_module._Job._hold

        def watched(job, data):
            hold(job, data)
            seen.append((job.ahead.in_memory, job.spill is not None))

        out = self.tmp / "out.zip"
        with self.slowed("SHOT.JPG", 0.3), mock.patch.object(pack_module._Job, "_hold", watched):
            pack_module.write_records(out, pack_module.folder_records(self.src), 4)
        self.assertEqual(out.read_bytes(), expected)
        self.assertLessEqual(max(held for held, _ in seen), 3 * piece)
        self.assertGreater(max(held for held, _ in seen), 0)
        self.assertIn(True, [spilled for _, spilled in seen])

    def test_the_first_bad_file_in_archive_order_fails_the_pack(self):
        # The later file is found bad first, while the earlier is slow.
        records = pack_module.folder_records(self.src)
        bad = ("a b/read me.txt", "sound/step.wav")
        records = [r._replace(file=r.file._replace(size=r.file.size + 1)) if r.name.decode() in bad else r
                   for r in records]
        out = self.tmp / "out.zip"
        with self.slowed(bad[0], 0.3), \
                self.assertRaisesRegex(ValueError, f'^"{bad[0]}" changed while it was packed'):
            pack_module.write_records(out, records, 4)
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["src"])

    def test_a_stored_file_changed_once_its_crc_was_taken_fails_the_pack(self):
        # Its thread reads it for the CRC; the writer copies it, and must
        # find it as it was found too.
        self.patched(PIECE=4096)
        self.add_big_files(4096)
        theme = self.src / "music" / "theme.ogg"
        crc_taken = threading.Event()
        send, copy = pack_module.FileRecord.send, pack_module._Output.copy

        def send_then_append(rec, write):
            result = send(rec, write)
            if rec.file.path == str(theme):
                with open(theme, "ab") as f:
                    f.write(b"one more")
                crc_taken.set()
            return result

        def copy_once_changed(out, src, count):
            if src.name == str(theme):
                self.assertTrue(crc_taken.wait(10))
            return copy(out, src, count)

        out = self.tmp / "out.zip"
        with mock.patch.object(pack_module.FileRecord, "send", send_then_append), \
                mock.patch.object(pack_module._Output, "copy", copy_once_changed), \
                self.assertRaisesRegex(ValueError, '"music/theme.ogg" changed while it was packed '
                                                   r'\(12288 bytes read, 12288 found before, 12296 now\)'):
            pack_module.write_records(out, pack_module.folder_records(self.src), 2)
        self.assertFalse(out.exists())

    def test_round_trips_through_zipfile(self):
        # zipfile reads names flagged UTF-8 as UTF-8 and others as code page 437.
        out = self.packed()
        data = out.read_bytes()
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.comment, b"")
            infos = z.infolist()
            files = {i.filename: z.read(i) for i in infos if not i.is_dir()}
        self.assertEqual(files, self.contents)
        self.assertEqual({i.filename for i in infos if i.is_dir()}, {d + "/" for d in DIRS})
        for i in infos:
            with self.subTest(i.filename):
                self.assertEqual(i.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual((i.create_version, i.extract_version, i.create_system), (20, 20, 0))
                flags = 0 if i.filename.isascii() else FLAG_UTF8
                self.assertEqual((i.flag_bits, i.extra, i.comment), (flags, b"", b""))
                self.assertEqual(i.external_attr, 0x10 if i.is_dir() else 0x20)
                local = LocalHeader._make(LOCAL.unpack_from(data, i.header_offset))
                self.assertEqual((local.flags, local.extra_len), (flags, 0))
                if i.is_dir():
                    self.assertEqual((i.compress_type, i.file_size), (0, 0))
                else:
                    self.assertEqual(i.compress_type, METHODS[i.filename])

    def test_directories_come_before_their_contents(self):
        for options in ((), ("--no-dir-entry", "graphics", "--no-dir-entry", "sound/")):
            with self.subTest(options=options), zipfile.ZipFile(self.packed(*options)) as z:
                names = z.namelist()
                dirs = {n for n in names if n.endswith("/")}
                for i, name in enumerate(names):
                    parts = name.rstrip("/").split("/")[:-1]
                    for k in range(1, len(parts) + 1):
                        parent = "/".join(parts[:k]) + "/"
                        if parent in dirs:
                            self.assertLess(names.index(parent), i, name)

    def test_no_dir_entry_drops_only_that_folder(self):
        out = self.packed("--no-dir-entry", "graphics", "--no-dir-entry", "unused")
        with zipfile.ZipFile(out) as z:
            dirs = {i.filename for i in z.infolist() if i.is_dir()}
            files = {i.filename for i in z.infolist() if not i.is_dir()}
        self.assertEqual(dirs, {d + "/" for d in DIRS} - {"graphics/", "unused/"})
        self.assertEqual(files, set(self.contents))

    def test_add_puts_an_outside_file_in_place(self):
        game = self.tmp / "build" / "vant.exe"
        game.parent.mkdir()
        game.write_bytes(b"MZ game")
        out = self.packed("--add", "./vant.exe=" + str(game), "--add", f"bin/tool.exe={game}")
        with zipfile.ZipFile(out) as z:
            names = z.namelist()
            self.assertEqual(z.read("vant.exe"), b"MZ game")
            self.assertEqual(z.read("bin/tool.exe"), b"MZ game")
            self.assertEqual(z.getinfo("vant.exe").compress_type, 8)
        self.assertIn("bin/", names)
        self.assertEqual(names, sorted(names, key=lambda n: n.rstrip("/").split("/")))

    def test_packed_demo_passes_the_checker(self):
        game = self.tmp / "vant.exe"
        game.write_bytes(b"MZ stand-in")
        out = self.tmp / "demo.zip"
        options = ["--no-dir-entry", "graphics", "--no-dir-entry", "sound",
                   "--no-dir-entry", "worlds", "--add", f"vant.exe={game}"]
        self.assertEqual(pack(PAYLOAD / "demo", out, *options).returncode, 0)
        r = subprocess.run([sys.executable, CHECK, out, "--game-exe", "./vant.exe", "--map", MAP],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read(MAP), (PAYLOAD / "demo" / MAP).read_bytes())

    def test_refuses_names_windows_reads_otherwise(self):
        # (file made in a folder of its own, what the message shows, the rule)
        cases = [
            ("nul.txt", "nul.txt", "device name"),
            ("graphics/Prn.dat", "graphics/Prn.dat", "device name"),
            ("sound/CON/rain.ogg", "sound/CON/", 'element "CON" is a device name'),
            ("a:b", "a:b", "drive prefix"),
            ("notes:draft.txt", "notes:draft.txt", "':' in entry name"),
            ("trail.", "trail.", "ends in '.'"),
            ("trail ", "trail ", "ends in ' '"),
            ("why?.txt", "why?.txt", "'?' in entry name"),
            ("tab\there.txt", "tab\\x09here.txt", "control character 0x09"),
            (b"caf\xe9.txt", "caf\\xe9.txt", "not valid UTF-8"),
        ]
        for i, (name, shown, rule) in enumerate(cases):
            with self.subTest(name):
                src = self.tmp / f"bad {i}"
                path = src / os.fsdecode(name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(b"x")
                out = self.tmp / "refused.zip"
                r = pack(src, out)
                self.assertEqual(r.returncode, 1)
                self.assertIn(f'pack.py: entry "{shown}": ', r.stderr)
                self.assertIn(rule, r.stderr)
                self.assertFalse(out.exists())

    def test_refuses_names_windows_takes_for_one(self):
        # Names a Linux folder keeps apart and a Windows one cannot.
        cases = [(["readme.txt", "README.TXT"], "same name as"),
                 (["\u00c9lan.txt", "\u00e9lan.txt"], "same name as"),
                 (["data", "DATA/x.bin"], "as a file and a folder")]
        for i, (names, rule) in enumerate(cases):
            with self.subTest(names):
                src = self.tmp / f"clash {i}"
                for name in names:
                    (src / name).parent.mkdir(parents=True, exist_ok=True)
                    (src / name).write_bytes(b"x")
                out = self.tmp / "refused.zip"
                r = pack(src, out)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(rule, r.stderr)
                self.assertFalse(out.exists())

    def test_refuses_bad_requests(self):
        game = self.tmp / "vant.exe"
        game.write_bytes(b"MZ")
        cases = {
            "name taken": (["--add", f"title.png={game}"], '"title.png" is already in'),
            "name is a folder": (["--add", f"sound={game}"], '"sound" is already in'),
            "climbs out": (["--add", f"../vant.exe={game}"],
                           'entry "../vant.exe": \'..\' element'),
            "device name": (["--add", f"bin/aux.exe={game}"],
                            'entry "bin/aux.exe": element "aux.exe" is a device name'),
            "no file given": (["--add", "vant.exe"], "expected NAME=FILE"),
            "missing file": (["--add", f"vant.exe={self.tmp / 'nothing'}"], "No such file"),
            "unknown folder": (["--no-dir-entry", "music"], 'no top-level folder "music"'),
            "no threads": (["--jobs", "0"], "'0': expected a whole number of 1 or more"),
        }
        for label, (options, message) in cases.items():
            with self.subTest(label):
                out = self.tmp / "refused.zip"
                r = pack(self.src, out, *options)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertFalse(out.exists())
                self.assertEqual(list(self.tmp.glob("*.tmp")), [])

    def test_refuses_an_archive_too_big_with_its_size(self):
        # Past the limit the data is only counted: the file stops growing
        # there, and the message still gives the whole size.  Entries of
        # more than a piece go to the file as they come.
        limit = 5000
        records = [pack_module.prepare(f"{i}.txt", bytes(range(256)) * 8, 0) for i in range(5)]
        size = pack_module.archive_size(records)
        for module, name, value in ((zip_format, "MAX_ARCHIVE", limit),
                                    (pack_module, "MAX_ARCHIVE", limit), (pack_module, "PIECE", 1000)):
            patch = mock.patch.object(module, name, value)
            patch.start()
            self.addCleanup(patch.stop)
        out = io.BytesIO()
        with self.assertRaisesRegex(ValueError, f"the archive is {size} bytes, more than the {limit} "):
            pack_module._write(out, records)
        self.assertLessEqual(len(out.getvalue()), limit)


# Stored entries and folders only, so that no change in zlib's deflate moves
# a byte; SHA-256 of the archive the packer wrote before it wrote ZIP64.
PLAIN = [("a b/", None, 0), ("a b/read me.txt", b"read me\n" * 40, 0),
         ("m\u00e9moire/\u00e9t\u00e9.txt", "\u00e9t\u00e9".encode() * 30, 0), ("empty.txt", b"", 0)]
PLAIN_SHA256 = "fef182a05ee7d50bee5808c0dbf19d74b82a64e70ad8d8727eb0403c9447e4cf"
NEVER = 1 << 64   # a threshold no archive reaches


def entry_records(data):
    """(central record, its extra field, local header, its extra field) of
    each entry of an archive whose end record gives where its central
    directory is."""
    end = EndRecord._make(END.unpack_from(data, len(data) - END.size))
    found, pos = [], end.cd_start
    while data[pos:pos + 4] == b"PK\1\2":
        central = CentralRecord._make(CENTRAL.unpack_from(data, pos))
        at = pos + CENTRAL.size + central.name_len
        local = LocalHeader._make(LOCAL.unpack_from(data, central.offset))
        local_at = central.offset + LOCAL.size + local.name_len
        found.append((central, bytes(data[at:at + central.extra_len]),
                      local, bytes(data[local_at:local_at + local.extra_len])))
        pos = at + central.extra_len + central.comment_len
    return found


def checked(path, game_exe="vant.exe", map_file=""):
    """What check_archive.py finds wrong with the archive at path."""
    with open(path, "rb") as f, open(path, "rb") as directory:
        return check_archive.check(f, directory, game_exe, map_file)


class Zip64Test(PackCase):
    def test_an_archive_that_needs_no_zip64_is_written_as_before(self):
        out = self.tmp / "plain.zip"
        pack_module.write_archive(out, PLAIN)
        self.assertEqual(hashlib.sha256(out.read_bytes()).hexdigest(), PLAIN_SHA256)
        # The sample folder, files of several pieces among them, the same
        # with ZIP64 out of reach; and every entry ZIP64 from a threshold of 0.
        self.patched(PIECE=4096)
        self.add_big_files(4096)
        packed = {}
        for label, threshold in (("as it is", None), ("never", NEVER), ("always", 0)):
            with contextlib.nullcontext() if threshold is None else \
                    mock.patch.multiple(pack_module, ZIP64_FILE_SIZE=threshold, ZIP64_ENTRIES=threshold):
                pack_module.write_records(out, pack_module.folder_records(self.src), 3)
            packed[label] = out.read_bytes()
        self.assertEqual(packed["as it is"], packed["never"])
        self.assertNotEqual(packed["always"], packed["never"])
        with zipfile.ZipFile(io.BytesIO(packed["always"])) as z, \
                zipfile.ZipFile(io.BytesIO(packed["never"])) as plain:
            self.assertEqual([(i.filename, z.read(i)) for i in z.infolist()],
                             [(i.filename, plain.read(i)) for i in plain.infolist()])

    def test_an_entry_of_the_threshold_or_more_gets_zip64_sizes(self):
        # The threshold made small: files of one piece and of several,
        # stored and deflated, on either side of it, whose local header is
        # filled in once their data has gone by.
        threshold = 3000
        self.patched(PIECE=4096, ZIP64_FILE_SIZE=threshold)
        self.add_big_files(4096)
        (self.src / "vant.exe").write_bytes(b"MZ game")
        for name, size in (("edge/below.bin", threshold - 1), ("edge/at.bin", threshold),
                           ("edge/at.ogg", threshold), ("edge/below.ogg", threshold - 1)):
            Path(self.src, name).parent.mkdir(exist_ok=True)
            Path(self.src, name).write_bytes(random.Random(size).randbytes(size))
        expected = self.in_memory_archive()
        for jobs in (1, 5):
            with self.subTest(jobs=jobs):
                out = self.tmp / f"{jobs}.zip"
                pack_module.write_records(out, pack_module.folder_records(self.src), jobs)
                self.assertEqual(out.read_bytes(), expected)
        self.assertEqual(checked(out), [])
        data = out.read_bytes()
        with zipfile.ZipFile(out) as z:
            infos = {i.filename: i for i in z.infolist()}
            self.assertIsNone(z.testzip())
            for name in ("noise.bin", "edge/at.bin", "edge/below.ogg", "big/a lines.txt"):
                self.assertEqual(z.read(name), (self.src / name).read_bytes())
        zip64 = set()
        for central, extra, local, local_extra in entry_records(data):
            name = data[central.offset + LOCAL.size:][:local.name_len].decode()
            info = infos[name]
            with self.subTest(name):
                if info.file_size < threshold:
                    self.assertEqual((central.made_by, central.version, local.version), (20, 20, 20))
                    self.assertEqual((extra, local_extra), (b"", b""))
                    self.assertEqual((central.csize, central.usize), (info.compress_size, info.file_size))
                    continue
                zip64.add(name)
                sizes = struct.pack("<HHQQ", 1, 16, info.file_size, info.compress_size)
                self.assertEqual((extra, local_extra), (sizes, sizes))
                self.assertEqual((central.made_by, central.version, local.version), (45, 45, 45))
                self.assertEqual((central.csize, central.usize, local.csize, local.usize), (LIMIT_32,) * 4)
        self.assertEqual(zip64, {name for name, i in infos.items() if i.file_size >= threshold})
        self.assertIn("edge/at.ogg", zip64)
        self.assertIn("big/a lines.txt", zip64)

    def test_a_file_below_the_zip64_threshold_deflates_to_less_than_4_gib(self):
        # Its local header has no room for ZIP64 sizes.  Data deflate
        # cannot shrink grows the most: by the stored blocks' headers.
        noise = random.Random(4).randbytes(4 << 20)
        growth = (len(pack_module.deflate(noise)) - len(noise)) / len(noise)
        self.assertGreater(growth, 0)
        below = pack_module.ZIP64_FILE_SIZE - 1
        self.assertLess(below + below * growth * 2 + 1000, LIMIT_32)

    def test_the_end_records_for_many_entries_or_far_offsets(self):
        # (entries, central directory's start and size, whether ZIP64, the end record's fields)
        cases = [
            (65534, 1000, 500, False, (65534, 500, 1000)),
            (65535, 1000, 500, True, (LIMIT_16, 500, 1000)),
            (70000, 1000, 500, True, (LIMIT_16, 500, 1000)),
            (3, 5 << 30, 500, True, (3, 500, LIMIT_32)),
            (3, LIMIT_32, 10, True, (3, 10, LIMIT_32)),
            (3, 1000, 1 << 32, True, (3, LIMIT_32, 1000)),
        ]
        for entries, start, size, zip64, fields in cases:
            with self.subTest(entries=entries, start=start, size=size):
                records = pack_module.end_records(entries, start, size)
                end = EndRecord._make(END.unpack_from(records, len(records) - END.size))
                self.assertEqual((end.disk, end.cd_disk, end.entries_here, end.entries, end.cd_size, end.cd_start),
                                 (0, 0, fields[0], *fields))
                self.assertEqual(len(records), END.size + (ZIP64_END.size + ZIP64_LOCATOR.size) * zip64)
                if not zip64:
                    continue
                record = Zip64End._make(ZIP64_END.unpack_from(records, 0))
                locator = Zip64Locator._make(ZIP64_LOCATOR.unpack_from(records, ZIP64_END.size))
                self.assertEqual(record, (0x06064B50, 44, 45, 45, 0, 0, entries, entries, size, start))
                self.assertEqual(locator, (0x07064B50, 0, start + size, 1))

    def test_70000_entries_pack_check_and_read_back(self):
        names = [f"levels/{i // 1000}/{i}.dat" for i in range(70_000)]
        records = ([pack_module.prepare(n, b"", pack_module.STORED) for n in names]
                   + [pack_module.prepare("vant.exe", b"MZ game", pack_module.DEFLATED)])
        out = self.tmp / "many.zip"
        pack_module.write_records(out, records)
        data = out.read_bytes()
        self.assertEqual(len(data), pack_module.archive_size(records))
        end = EndRecord._make(END.unpack_from(data, len(data) - END.size))
        self.assertEqual((end.entries_here, end.entries), (LIMIT_16, LIMIT_16))
        record = Zip64End._make(ZIP64_END.unpack_from(data, len(data) - END.size - 76))
        self.assertEqual((record.entries, record.cd_start, record.cd_size),
                         (len(records), end.cd_start, end.cd_size))
        # The game is the last entry: past the 65,535 that 16 bits count.
        self.assertEqual(checked(out), [])
        with zipfile.ZipFile(out) as z:
            self.assertEqual(z.namelist(), names + ["vant.exe"])
            self.assertEqual(z.read("vant.exe"), b"MZ game")

    def test_an_entry_of_more_than_4_gib_from_a_deflate_stream(self):
        # Its size is taken from the record, never from data read: 4 GiB
        # and more of zeros deflate to a few megabytes.  Inflating them all
        # takes some 13 s here, so zipfile reads the start only, and
        # test_check_archive checks the sizes with a stored entry instead.
        size = (1 << 32) + (16 << 20) + 5
        stream = zeros_stream(size)
        records = [pack_module.prepare("vant.exe", b"MZ game", pack_module.DEFLATED),
                   pack_module.Record(b"zeros.bin", pack_module.DEFLATED, zeros_crc(size), size, stream, False)]
        out = self.tmp / "big.zip"
        pack_module.write_records(out, records)
        data = out.read_bytes()
        self.assertEqual(len(data), pack_module.archive_size(records))
        central, extra, local, local_extra = entry_records(data)[1]
        sizes = struct.pack("<HHQQ", 1, 16, size, len(stream))
        self.assertEqual((extra, local_extra), (sizes, sizes))
        self.assertEqual((local.crc, local.csize, local.usize), (zeros_crc(size), LIMIT_32, LIMIT_32))
        with zipfile.ZipFile(out) as z:
            info = z.getinfo("zeros.bin")
            self.assertEqual((info.file_size, info.compress_size, info.CRC), (size, len(stream), zeros_crc(size)))
            with z.open(info) as f:
                self.assertEqual(f.read(1 << 20), bytes(1 << 20))
            self.assertEqual(z.read("vant.exe"), b"MZ game")


if __name__ == "__main__":
    unittest.main()
