import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

PAYLOAD = Path(__file__).resolve().parents[2] / "payload"
MAKE = PAYLOAD / "make_bench_archive.py"
CHECK = PAYLOAD / "check_archive.py"
MAP = "worlds/Quillmarsh/Quillmarsh.map"


def make(out, *options):
    subprocess.run([sys.executable, MAKE, *options, out], check=True)
    return out


class BenchArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        tmp = Path(cls._tmp.name)
        cls.game = tmp / "vant.exe"
        cls.game.write_bytes(b"MZ" + bytes(range(256)) * 400)
        cls.archives = {
            "generated game": make(tmp / "a.zip"),
            "given game": make(tmp / "b.zip", "--seed", "7", "--game-exe", str(cls.game)),
        }
        cls.again = make(tmp / "again.zip")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_same_seed_gives_same_bytes(self):
        self.assertEqual(self.again.read_bytes(), self.archives["generated game"].read_bytes())

    def test_game_exe_is_the_given_file(self):
        with zipfile.ZipFile(self.archives["given game"]) as z:
            self.assertEqual(z.read("vant.exe"), self.game.read_bytes())

    def test_passes_the_checker(self):
        for label, path in self.archives.items():
            with self.subTest(label):
                r = subprocess.run([sys.executable, CHECK, path, "--game-exe", "vant.exe",
                                    "--map", MAP], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_has_the_game_archive_shape(self):
        for label, path in self.archives.items():
            with self.subTest(label), zipfile.ZipFile(path) as z:
                self.assertIsNone(z.testzip())
                infos = z.infolist()
                names = [i.filename for i in infos]
                dirs = [i for i in infos if i.is_dir()]
                files = [i for i in infos if not i.is_dir()]
                self.assertEqual(len(infos), 2112)
                self.assertEqual(len(dirs), 18)
                self.assertTrue(all(i.compress_type == 0 and i.file_size == 0 for i in dirs))
                self.assertEqual(sum(i.compress_type == 0 for i in files), 587)
                self.assertEqual(sum(i.compress_type == 8 for i in files), 1507)
                self.assertEqual(names[2004], "vant.exe")
                self.assertEqual(names[-1], MAP)
                self.assertTrue(22_000_000 <= path.stat().st_size <= 24_000_000)

                def under(top):
                    return [n for n in names if n.startswith(top)]
                self.assertEqual(len(under("graphics/")), 1999)
                self.assertEqual(len([n for n in under("graphics/") if n.endswith("/")]), 16)
                self.assertEqual(len(under("sound/")), 93)
                self.assertEqual(len(under("worlds/")), 14)
                self.assertEqual(len([n for n in names if "/" not in n]), 6)
                for top in ("graphics/", "sound/", "worlds/"):
                    self.assertNotIn(top, names)

                self.assertTrue(all(n.isascii() and 8 <= len(n) <= 50 for n in names))
                self.assertTrue(any(" " in n for n in names))
                self.assertEqual(len(set(names)), len(names))
                place = {n: i for i, n in enumerate(names)}
                for i, name in enumerate(names):
                    parent = name.rstrip("/").rpartition("/")[0] + "/"
                    self.assertLess(place.get(parent, -1), i, name)

    def test_deflated_content_compresses_like_game_data(self):
        with zipfile.ZipFile(self.archives["generated game"]) as z:
            deflated = [i for i in z.infolist() if i.compress_type == 8]
            ratio = sum(i.file_size for i in deflated) / sum(i.compress_size for i in deflated)
        self.assertTrue(2 <= ratio <= 4, ratio)


if __name__ == "__main__":
    unittest.main()
