"""game_icon.py: a program's first icon group as an .ico file, from a
program made here with the resource tree Windows reads."""

import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "payload"))
import game_icon  # noqa: E402
from sample_files import bitmap, group, ico, icon_program as program  # noqa: E402

class FirstIconGroup(unittest.TestCase):
    big, small, other = bitmap(32, 1), bitmap(16, 2), bitmap(32, 3)

    def test_the_first_group_becomes_an_ico_of_its_images_in_its_order(self):
        cases = [
            ("one group of two images",
             {game_icon.RT_ICON: [(1, self.small), (2, self.big)],
              game_icon.RT_GROUP_ICON: [(1, group((32, 2, len(self.big)), (16, 1, len(self.small))))]},
             ico((32, self.big), (16, self.small))),
            # Named groups come first in the directory, and Windows takes the first.
            ("a named group before a numbered one",
             {game_icon.RT_ICON: [(1, self.other), (2, self.big)],
              game_icon.RT_GROUP_ICON: [("MAINICON", group((32, 2, len(self.big)))),
                                        (1, group((32, 1, len(self.other))))]},
             ico((32, self.big))),
            ("of two numbered groups the first",
             {game_icon.RT_ICON: [(1, self.other), (2, self.big)],
              game_icon.RT_GROUP_ICON: [(5, group((32, 1, len(self.other)))), (7, group((32, 2, len(self.big))))]},
             ico((32, self.other))),
        ]
        for what, types, expected in cases:
            for magic in (0x20B, 0x10B):
                with self.subTest(what, magic=hex(magic)):
                    self.assertEqual(game_icon.icon_of(program(types, magic)), expected)

    def test_a_program_without_a_usable_icon_has_none(self):
        cases = [
            ("no program", b"not a program at all" * 10),
            ("no resources", program()),
            ("resources but no icon group", program({game_icon.RT_ICON: [(1, self.big)]})),
            ("a group naming an image that is not there",
             program({game_icon.RT_ICON: [(1, self.big)], game_icon.RT_GROUP_ICON: [(1, group((32, 9, 100)))]})),
            ("a damaged group", program({game_icon.RT_ICON: [(1, self.big)], game_icon.RT_GROUP_ICON: [(1, b"\1\0")]})),
        ]
        for what, data in cases:
            with self.subTest(what):
                with self.assertRaises(game_icon.NoIcon):
                    game_icon.icon_of(data)

    def test_the_command_reads_the_program_from_a_folder_or_an_archive_and_writes_only_an_icon_it_can_carry(self):
        good = program({game_icon.RT_ICON: [(1, self.big)],
                        game_icon.RT_GROUP_ICON: [(1, group((32, 1, len(self.big))))]})
        # An image of 512 pixels a side is more than Windows' icons hold.
        huge_image = bitmap(16, 4)[:4] + struct.pack("<ii", 512, 1024) + bitmap(16, 4)[12:]
        huge = program({game_icon.RT_ICON: [(1, huge_image)],
                        game_icon.RT_GROUP_ICON: [(1, group((0, 1, len(huge_image))))]})
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "game" / "bin").mkdir(parents=True)
            (tmp / "game" / "bin" / "Game.exe").write_bytes(good)
            (tmp / "game" / "bin" / "Huge.exe").write_bytes(huge)
            with zipfile.ZipFile(tmp / "game.zip", "w") as z:
                z.writestr("bin/GAME.EXE", good)
            runs = [
                ("a folder", ["--game-dir", str(tmp / "game"), "--game-exe", "./bin/Game.exe"], 0),
                ("a folder, the name in another case", ["--game-dir", str(tmp / "game"), "--game-exe", "./BIN/game.EXE"], 0),
                ("an archive, the name in another case", ["--zip", str(tmp / "game.zip"), "--game-exe", "./bin/Game.exe"], 0),
                ("an icon too big to carry", ["--game-dir", str(tmp / "game"), "--game-exe", "./bin/Huge.exe"], 1),
                ("a program that is not there", ["--game-dir", str(tmp / "game"), "--game-exe", "./bin/Gone.exe"], 1),
            ]
            for what, args, status in runs:
                with self.subTest(what):
                    out = tmp / "icon.ico"
                    out.unlink(missing_ok=True)
                    done = subprocess.run([sys.executable, "-B", str(ROOT / "payload" / "game_icon.py"), *args, str(out)],
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, status, done.stderr)
                    if status == 0:
                        self.assertEqual(out.read_bytes(), ico((32, self.big)))
                    else:
                        self.assertFalse(out.exists())
                        self.assertIn(Path(args[-1]).name, done.stderr)


if __name__ == "__main__":
    unittest.main()
