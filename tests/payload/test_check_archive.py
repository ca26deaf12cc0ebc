import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

PAYLOAD = Path(__file__).resolve().parents[2] / "payload"
CHECK = PAYLOAD / "check_archive.py"
sys.dont_write_bytecode = True
sys.path.insert(0, str(PAYLOAD))
import pack  # noqa: E402

MAP = "worlds/Quillmarsh/Quillmarsh.map"
GOOD = [
    ("vant.exe", b"MZ" + bytes(300), pack.DEFLATED),
    ("worlds/Quillmarsh/", None, pack.STORED),
    (MAP, b"name Quillmarsh\n", pack.DEFLATED),
    ("title.png", b"\x89PNG not really", pack.STORED),
    ("readme.txt", b"hello " * 20, pack.DEFLATED),
]
README = 5  # 1-based number of readme.txt, the entry the patches below spoil


def run_check(data, exe="./vant.exe", map_file=MAP):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "payload.zip")
        path.write_bytes(data)
        r = subprocess.run([sys.executable, CHECK, path, "--game-exe", exe, "--map", map_file],
                           capture_output=True, text=True)
    return r.returncode, r.stderr


def archive(entries):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp, "a.zip")
        pack.write_archive(path, entries)
        return bytearray(path.read_bytes())


def with_entry(name, data=b"x", method=pack.DEFLATED):
    return archive(GOOD + [(name, data, method)])


def central_offsets(data):
    count, _, start = struct.unpack_from("<HII", data, len(data) - 12)
    offsets = []
    for _ in range(count):
        offsets.append(start)
        nlen, elen, clen = struct.unpack_from("<HHH", data, start + 28)
        start += 46 + nlen + elen + clen
    return offsets


def patched(entry=None, central=None, local=None, end=None, fmt="<H", value=1):
    """GOOD with one field set to value: in entry's central record, its local
    header, or the end-of-central-directory record, at the given offsets."""
    data = archive(GOOD)
    eocd = len(data) - 22
    if entry is not None:
        cd = central_offsets(data)[entry - 1]
        if central is not None:
            struct.pack_into(fmt, data, cd + central, value)
        if local is not None:
            struct.pack_into(fmt, data, struct.unpack_from("<I", data, cd + 42)[0] + local, value)
    if end is not None:
        struct.pack_into(fmt, data, eocd + end, value)
    return data


def with_comment():
    data = patched(end=20, value=5)
    return data + b"hello"


def with_zip64_end():
    data = archive(GOOD)
    eocd = len(data) - 22
    cd_size, cd_start = struct.unpack_from("<II", data, eocd + 12)
    count = len(GOOD)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0,
                         count, count, cd_size, cd_start)
    locator = struct.pack("<IIQI", 0x07064B50, 0, eocd, 1)
    return data[:eocd] + record + locator + data[eocd:]


class CheckerTest(unittest.TestCase):
    def test_accepts_good_archives(self):
        cases = {
            "plain": archive(GOOD),
            "511-byte name": with_entry("d/" + "n" * 509),
            "dots inside elements": with_entry("a..b/..c/d.."),
            "empty file": with_entry("empty.txt", b""),
        }
        for label, data in cases.items():
            with self.subTest(label):
                self.assertEqual(run_check(data), (0, ""))

    def test_rejects_each_broken_rule(self):
        n = len(GOOD) + 1   # number of an entry added after GOOD
        cases = [
            ("backslash", with_entry("graphics\\a.png"),
             [f'entry {n} "graphics\\a.png"', "backslash"]),
            ("leading slash", with_entry("/etc/passwd"), [f'entry {n} "/etc/passwd"', "leading '/'"]),
            ("drive prefix", with_entry("C:/game/x.txt"), [f'entry {n} "C:', "drive prefix"]),
            ("drive-relative", with_entry("c:x.txt"), [f'entry {n} "c:x.txt"', "drive prefix"]),
            ("dot-dot inside", with_entry("a/../b"), [f'entry {n} "a/../b"', "'..' element"]),
            ("dot-dot first", with_entry("../b"), [f'entry {n} "../b"', "'..' element"]),
            ("dot-dot last", with_entry("a/..", None), [f'entry {n} "a/.."', "'..' element"]),
            ("empty name", with_entry(""), [f"entry {n} ", "empty entry name"]),
            ("512-byte name", with_entry("d/" + "n" * 510), [f"entry {n} ", "longer than 511"]),
            ("encrypted", patched(entry=README, central=8, local=6),
             [f'entry {README} "readme.txt"', "encrypted"]),
            ("bzip2", patched(entry=README, central=10, local=8, value=12),
             [f'entry {README} "readme.txt"', "compression method 12"]),
            ("lzma", patched(entry=README, central=10, local=8, value=14),
             [f'entry {README} "readme.txt"', "compression method 14"]),
            ("trailing bytes", archive(GOOD) + b"junk", ["4 trailing bytes"]),
            ("archive comment", with_comment(), ["comment"]),
            ("comment length past the end", patched(end=20, value=5), ["comment"]),
            ("ZIP64 end record", with_zip64_end(), ["ZIP64"]),
            ("ZIP64 placeholder in end record", patched(end=16, fmt="<I", value=0xFFFFFFFF),
             ["ZIP64"]),
            ("ZIP64 placeholder in entry", patched(entry=README, central=20, fmt="<I",
                                                   value=0xFFFFFFFF),
             [f'entry {README} "readme.txt"', "ZIP64"]),
            ("this disk not 0", patched(end=4), ["disk"]),
            ("directory's disk not 0", patched(end=6), ["disk"]),
            ("entry's disk not 0", patched(entry=README, central=34), [f"entry {README} ", "disk"]),
            ("entry count too low", patched(end=8, fmt="<I", value=(len(GOOD) - 1) * 0x10001),
             ["entry count"]),
            ("local header elsewhere", patched(entry=README, central=42, fmt="<I", value=0),
             [f'entry {README} "readme.txt"', "local header"]),
            ("no local header", patched(entry=README, central=42, fmt="<I", value=3),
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
                self.assertNotEqual(code, 0)
                self.assertIn("payload.zip: ", err)
                for text in expected:
                    self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()
