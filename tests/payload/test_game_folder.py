import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

PAYLOAD = Path(__file__).resolve().parents[2] / "payload"
sys.dont_write_bytecode = True
sys.path.insert(0, str(PAYLOAD))
import game_folder  # noqa: E402
import pack  # noqa: E402


def write_tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def contents(found):
    return {name: Path(f.path).read_bytes() for name, f in found.files.items()}


class GameFolderTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.game = self.tmp / "game"
        write_tree(self.game, {"vant.exe": b"MZ game", "levels/easy.map": b"easy",
                               "levels/hard.map": b"hard"})

    def test_links_are_followed_as_cp_L_follows_them(self):
        write_tree(self.tmp / "shared", {"music/theme.ogg": b"theme", "font.ttf": b"font"})
        links = {"current.map": "levels/easy.map", "copy of levels": "levels",
                 "music": "../shared/music", "font.ttf": str(self.tmp / "shared" / "font.ttf"),
                 "levels/again": "../copy of levels/hard.map"}
        for name, target in links.items():
            os.symlink(target, self.game / name)
        found = game_folder.walk(self.game)
        copy = self.tmp / "copy"
        subprocess.run(["cp", "-rL", self.game, copy], check=True)
        self.assertEqual(contents(found), {p.relative_to(copy).as_posix(): p.read_bytes()
                                           for p in copy.rglob("*") if p.is_file()})
        self.assertEqual(found.dirs, {"levels/", "copy of levels/", "music/"})
        self.assertEqual(sorted(name for name, _ in found.outside), ["font.ttf", "music"])
        self.assertEqual(dict(found.outside)["music"], os.path.realpath(self.tmp / "shared" / "music"))

    def test_a_link_no_copy_could_go_through_stops_the_walk(self):
        # (links made, the link the message names, what it says of it)
        cases = [
            ({"levels/gone.map": "nowhere.map"}, "levels/gone.map",
             'is a link to "nowhere.map", which does not exist'),
            ({"self": "self"}, "self", "which leads back to itself"),
            ({"one": "two", "two": "one"}, "one", "which leads back to itself"),
            ({"levels/up": ".."}, "levels/up", "a folder that holds it"),
            ({"levels/here": "."}, "levels/here", "a folder that holds it"),
            # Neither link leads to a folder holding it; together they do.
            ({"deep/down/top": "../../levels", "levels/deep": "../deep"}, "deep/down/top/deep",
             "a folder that holds it"),
        ]
        (self.game / "deep" / "down").mkdir(parents=True)
        for links, name, problem in cases:
            with self.subTest(name):
                for link, target in links.items():
                    os.symlink(target, self.game / link)
                try:
                    with self.assertRaises(game_folder.Unwalkable) as caught:
                        game_folder.walk(self.game)
                finally:
                    for link in links:
                        (self.game / link).unlink()
                self.assertIn(f'"{name}"', str(caught.exception))
                self.assertIn(problem, str(caught.exception))

    def test_patterns_leave_out_what_they_name(self):
        write_tree(self.game, {
            "art.psd": b"p", "levels/art.psd": b"p", "docs/a.txt": b"a", "docs/more/b.txt": b"b",
            "a.txt": b"a", "ab.txt": b"ab", "src/x/y/z.c": b"z", "src/main.c": b"m",
            ".git/HEAD": b"ref", ".git/objects/ab/cdef": b"o", "levels/.git/HEAD": b"ref",
            ".gitignore": b"*.o", "levels/.hg/store": b"s", ".svn/entries": b"e",
            "Thumbs.db": b"t", "levels/Thumbs.db": b"t", "levels/.DS_Store": b"d", ".DS_Store": b"d",
            "thumbs.db": b"not the desktop's: Windows writes it Thumbs.db",
            "src/.git": b"a file, not a folder",
        })
        files = sum(1 for p in self.game.rglob("*") if p.is_file())
        kept_always = {"vant.exe", "levels/easy.map", "levels/hard.map", "art.psd", "levels/art.psd",
                       "docs/a.txt", "docs/more/b.txt", "a.txt", "ab.txt", "src/x/y/z.c", "src/main.c",
                       ".gitignore", "thumbs.db", "src/.git"}
        # (patterns, what they leave out beside the defaults)
        cases = [
            ((), set()),
            (("*.psd",), {"art.psd"}),
            (("**/*.psd",), {"art.psd", "levels/art.psd"}),
            (("docs/",), {"docs/a.txt", "docs/more/b.txt"}),
            (("docs/**",), {"docs/a.txt", "docs/more/b.txt"}),
            (("./docs/more/",), {"docs/more/b.txt"}),
            (("src/**/*.c",), {"src/x/y/z.c", "src/main.c"}),
            (("?.txt",), {"a.txt"}),
            (("levels",), {"levels/easy.map", "levels/hard.map", "levels/art.psd"}),
            (("*.map", "a.txt"), {"a.txt"}),
        ]
        for patterns, left_out in cases:
            with self.subTest(patterns):
                found = game_folder.walk(self.game, patterns)
                self.assertEqual(set(found.files), kept_always - left_out)
                self.assertEqual(sum(n for _, n in found.left_out), files - len(found.files))

    def test_the_manifest_is_written_only_when_the_walk_differs(self):
        out = self.tmp / "game.manifest"

        def walked():
            subprocess.run([sys.executable, PAYLOAD / "game_folder.py", self.game, out], check=True)
            return out.read_text(), out.stat().st_mtime_ns

        first, _ = walked()
        os.utime(out, ns=(0, 0))
        self.assertEqual(walked(), (first, 0))
        easy = self.game / "levels" / "easy.map"
        before = easy.stat()
        os.utime(easy, ns=(before.st_atime_ns, before.st_mtime_ns - 10 ** 9))
        self.assertNotEqual(walked()[0], first)

    def test_a_file_written_while_it_is_packed_fails_the_pack(self):
        record = next(r for r in pack.folder_records(self.game) if r.name == b"levels/easy.map")
        writes = []

        def write(data):
            # A log the game writes on and on: it grows by a line whenever
            # the packer has read a piece of it.
            writes.append(data)
            self.assertLess(len(writes), 100, "the packer reads a growing file without end")
            with open(record.file.path, "ab") as f:
                f.write(b"one more line\n")

        with self.assertRaisesRegex(ValueError, '"levels/easy.map" changed while it was packed'):
            record.send(write)

if __name__ == "__main__":
    unittest.main()
