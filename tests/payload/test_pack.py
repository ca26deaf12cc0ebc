import contextlib
import io
import os
import random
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
from zip_format import FLAG_UTF8, LOCAL, LocalHeader  # noqa: E402
import pack as pack_module  # noqa: E402
import zip_format  # noqa: E402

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


class PackTest(unittest.TestCase):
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
    def test_refuses_more_entries_than_a_zip_without_zip64_holds(self):
        # The folder may have grown since the build was configured.
        out = self.tmp / "crowded.zip"
        entries = [(f"{i}.txt", b"", 0) for i in range(65534)]
        pack_module.write_archive(out, entries)
        with zipfile.ZipFile(out) as z:
            self.assertEqual(len(z.infolist()), 65534)
        out.unlink()
        with self.assertRaisesRegex(ValueError, "65535 entries .*fewer files"):
            pack_module.write_archive(out, entries + [("one more.txt", b"", 0)])
        self.assertFalse(out.exists())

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


if __name__ == "__main__":
    unittest.main()
