"""What the configure says of the packager's settings, case by case, from
check_settings.py itself: the tests in tests/packaging configure the build
once for each kind of refusal, to show that the setting reaches the check
and its message stops the configure; the cases of each kind are here."""

import os
import sys
import tempfile
import unittest
from pathlib import Path

PAYLOAD = Path(__file__).resolve().parents[2] / "payload"
MAP = "worlds/Quillmarsh/Quillmarsh.map"
sys.dont_write_bytecode = True
sys.path.insert(0, str(PAYLOAD))
import check_settings  # noqa: E402
import pack  # noqa: E402
from check_settings import Unfit  # noqa: E402
from sample_files import BAD_ICONS, CONSOLE_32, GOOD_ICON, NOT_PROGRAMS, program, write_tree  # noqa: E402
from zip_format import END, LIMIT_16, LIMIT_32, MAX_ARCHIVE, MAX_LAUNCHER_FILE, EndRecord  # noqa: E402

# The bytes of the program and the map beside the one big file of a game at the size limit.
GAME_AND_MAP = 515


def pack_folder(folder, out):
    pack.write_records(out, pack.folder_records(folder))
    return out


class Case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = Path(tmp.name)

    def assertUnfit(self, check, *texts):
        """check() refuses, its message holding every one of texts."""
        with self.assertRaises(Unfit) as refused:
            check()
        for text in texts:
            self.assertIn(text, str(refused.exception))


class TagAndNameTest(Case):
    def test_a_tag_that_cannot_name_the_install_folder_is_refused(self):
        # (tag, where the game comes from, what is said)
        refused = [
            ("", "LAUNCHER_GAME_DIR", "LAUNCHER_TAG is required with LAUNCHER_GAME_DIR"),
            ("", "LAUNCHER_PAYLOAD_ZIP", "LAUNCHER_TAG is required with LAUNCHER_PAYLOAD_ZIP"),
            ("A/B", None, "holds '/'"),
            ("A*B", None, "holds '*'"),
            ("Ølsen", None, "holds 'Ø'"),
            ("x" * 250, None, "is 250 characters long, more than 16"),
            ("x" * 17, None, "more than 16"),
            ("CON", None, "is a device name"),
            ("lpt1", "LAUNCHER_GAME_DIR", "is a device name"),
        ]
        for tag, source, reason in refused:
            with self.subTest(tag=tag[:20], source=source):
                self.assertUnfit(lambda: check_settings.check_tag(tag, source), "LAUNCHER_TAG", reason)
        for tag, source in (("x" * 16, "LAUNCHER_GAME_DIR"), ("My-Game_2", None), ("", None)):
            with self.subTest(tag=tag, source=source):
                check_settings.check_tag(tag, source)

    def test_a_file_name_windows_would_not_take_is_refused(self):
        refused = [
            ("../Escaped", "holds '/'"),
            ("/home/me/Game", "holds '/'"),
            ("bin\\Game", "holds '\\'"),
            ("Ga:me", "holds ':'"),
            ("Ga*me", "holds '*'"),
            ("a;b", "holds ';'"),
            ("Ga\tme", "control character 0x09"),
            ("con", "is a device name"),
            ("Nul.exe", "is a device name"),
            ("Game.", "ends in '.'"),
            ("Game ", "ends in ' '"),
            ("", "is empty"),
        ]
        for name, reason in refused:
            with self.subTest(name=name):
                self.assertUnfit(lambda: check_settings.check_output_name(name), "LAUNCHER_OUTPUT_NAME", reason)
        for name in ("Game", "Game.exe", "Game.EXE", "Ølsen's Game"):
            with self.subTest(name=name):
                check_settings.check_output_name(name)

    def test_an_icon_windres_or_windows_would_not_take_is_refused(self):
        (self.tmp / "a folder.ico").mkdir()
        refused = {"missing": "is no file", "a folder": "is no file"}
        for label, (data, reason) in BAD_ICONS.items():
            (self.tmp / f"{label}.ico").write_bytes(data)
            refused[label] = reason
        for label, reason in refused.items():
            with self.subTest(label):
                icon = self.tmp / f"{label}.ico"
                self.assertUnfit(lambda: check_settings.check_icon(str(icon)), "LAUNCHER_ICON", reason)
        (self.tmp / "good.ico").write_bytes(GOOD_ICON)
        for icon in (self.tmp / "good.ico", PAYLOAD.parent / "res" / "launcher.ico"):
            with self.subTest(icon.name):
                check_settings.check_icon(str(icon))


class GameTest(Case):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.programs = cls.tmp / "programs"
        write_tree(cls.programs, {MAP: b"map", "bin/32-bit console.exe": CONSOLE_32,
                                  **{f"bin/{kind}.exe": data for kind, (data, _) in NOT_PROGRAMS.items()}})
        cls.programs_zip = pack_folder(cls.programs, cls.tmp / "programs.zip")
        cls.game = cls.tmp / "game"
        write_tree(cls.game, {"WineMine.exe": program(9, 3000), "readme.txt": b"read me", MAP: b"m" * 500,
                              "bin/data/config.ini": b"[video]\n"})
        cls.game_zip = pack_folder(cls.game, cls.tmp / "game.zip")
        cls.versions = cls.tmp / "versions"
        write_tree(cls.versions, {"v1/Game.exe": program(1, 1000), "v2/Game.exe": program(2, 1000)})

    def check(self, game_dir=None, zip=None, game_exe="./vant.exe", map=f"./{MAP}", reserved=None, workdir=None,
              player_files=()):
        return check_settings.check(game_dir and str(game_dir), zip and str(zip), game_exe, map, reserved,
                                    (), workdir, player_files)

    def test_a_game_executable_windows_would_not_start_is_refused(self):
        for kind, (_, reason) in NOT_PROGRAMS.items():
            for source in ("game_dir", "zip"):
                with self.subTest(kind, source=source):
                    given = {"game_dir": self.programs} if source == "game_dir" else {"zip": self.programs_zip}
                    self.assertUnfit(lambda: self.check(**given, game_exe=f"./bin/{kind}.exe"),
                                     f'LAUNCHER_GAME_EXE "./bin/{kind}.exe"', reason)
        # A 32-bit console program is one, named in any case.
        for source in ({"game_dir": self.programs}, {"zip": self.programs_zip}):
            for name in ("./bin/32-bit console.exe", "./bin/32-BIT Console.exe"):
                with self.subTest(name, source=list(source)):
                    self.assertEqual(self.check(**source, game_exe=name), [])

    def test_a_game_that_is_missing_or_lacks_what_the_settings_name_is_refused(self):
        no_map = self.tmp / "no map.zip"
        pack.write_archive(no_map, [("vant.exe", b"MZ", 8), ("worlds/Quillmarsh/other.map", b"m", 8)])
        nowhere = self.tmp / "nowhere"
        refused = [
            ("missing folder", dict(game_dir=nowhere), ["LAUNCHER_GAME_DIR", "no such folder"]),
            ("a file as the folder", dict(game_dir=self.game_zip), ["LAUNCHER_GAME_DIR", "is not a folder"]),
            ("missing archive", dict(zip=nowhere.with_suffix(".zip")), ["LAUNCHER_PAYLOAD_ZIP", "no such file"]),
            ("a folder as the archive", dict(zip=self.game), ["LAUNCHER_PAYLOAD_ZIP", "is not a file"]),
            ("missing executable", dict(game_dir=self.game),
             ['LAUNCHER_GAME_EXE "./vant.exe" is not in', 'nearest names found: "WineMine.exe"']),
            ("missing executable in an archive", dict(zip=self.game_zip),
             ['LAUNCHER_GAME_EXE "./vant.exe" is not in', 'nearest names found: "WineMine.exe"']),
            ("missing map", dict(game_dir=self.game, game_exe="./winemine.exe",
                                 map="./worlds/Quillmarsh/Quilmarsh.map"),
             ['LAUNCHER_EPISODE_MAP "./worlds/Quillmarsh/Quilmarsh.map"', f'"{MAP}"']),
            ("missing map in an archive", dict(zip=no_map),
             [f'LAUNCHER_EPISODE_MAP "./{MAP}"', '"worlds/Quillmarsh/other.map"',
              "or leave it empty for a game that takes no map"]),
            ("a backslash in the executable's path", dict(game_dir=self.game, game_exe=".\\WineMine.exe"),
             ['LAUNCHER_GAME_EXE ".\\WineMine.exe" has a backslash', 'write "/"', '"./WineMine.exe"']),
            # A folder above two versions of the game: the nearest names would ship both.
            ("a folder holding several games", dict(game_dir=self.versions, game_exe="./Game.exe", map=""),
             ['LAUNCHER_GAME_EXE "./Game.exe" is not in', 'each of its folders "v1", "v2"',
              f'like "{self.versions / "v1"}"']),
            ("player's files that name no file", dict(game_dir=self.game, game_exe="./WineMine.exe",
                                                      player_files=["config/*.ini"]),
             ['LAUNCHER_PLAYER_FILES: "config/*.ini" names no file', '"bin/data/config.ini"']),
            ("player's files that take in the executable", dict(game_dir=self.game, game_exe="./WineMine.exe",
                                                                player_files=["*.exe"]),
             ['LAUNCHER_PLAYER_FILES: "*.exe" takes in the game executable ./WineMine.exe']),
            ("player's files outside the install directory", dict(zip=self.game_zip, game_exe="./WineMine.exe",
                                                                  player_files=["../saves/*"]),
             ['LAUNCHER_PLAYER_FILES: "../saves/*" is no pattern of names inside the install directory']),
            ("executable is a folder", dict(game_dir=self.game, game_exe="./worlds"),
             ['LAUNCHER_GAME_EXE "./worlds" is a folder']),
            ("a working directory the game lacks", dict(game_dir=self.game, game_exe="./WineMine.exe",
                                                        workdir="./bin/date"),
             ['LAUNCHER_GAME_WORKDIR "./bin/date" is not a folder in', 'nearest folders found: "bin/data"']),
            ("a working directory the archive lacks", dict(zip=self.game_zip, game_exe="./WineMine.exe",
                                                           workdir="./data"),
             ['LAUNCHER_GAME_WORKDIR "./data" is not a folder in the archive', '"bin/data"']),
            ("a file as the working directory", dict(game_dir=self.game, game_exe="./WineMine.exe",
                                                     workdir="./readme.txt"),
             ['LAUNCHER_GAME_WORKDIR "./readme.txt" is a file in']),
        ]
        for label, settings, expected in refused:
            with self.subTest(label):
                self.assertUnfit(lambda: self.check(**settings), *expected)
        accepted = [
            ("the executable in another case", dict(game_dir=self.game, game_exe="./winemine.exe")),
            ("no map", dict(game_dir=self.game, game_exe="./WineMine.exe", map="")),
            ("the working directory in another case", dict(game_dir=self.game, game_exe="./WineMine.exe",
                                                           workdir="./BIN/Data/")),
            ("the working directory in the archive", dict(zip=self.game_zip, game_exe="./WineMine.exe",
                                                          workdir="./bin")),
            ("a working directory that is no folder of the game's", dict(game_dir=self.game,
                                                                         game_exe="./WineMine.exe",
                                                                         workdir="game")),
            ("the install directory as the working directory", dict(zip=self.game_zip, game_exe="./WineMine.exe",
                                                                   workdir="./")),
            ("player's files in any case", dict(game_dir=self.game, game_exe="./WineMine.exe",
                                                player_files=["BIN/**/*.INI", "readme.txt"])),
        ]
        for label, settings in accepted:
            with self.subTest(label):
                self.assertEqual(self.check(**settings), [])

    def test_a_name_the_launcher_keeps_for_itself_is_refused(self):
        own = self.tmp / "own names"
        write_tree(own, {"vant.exe": program(0, 512), MAP: b"m", "saves/~qmsh_Record": b"x"})
        for source in (dict(game_dir=own), dict(zip=pack_folder(own, self.tmp / "own names.zip"))):
            with self.subTest(list(source)[0]):
                self.assertUnfit(lambda: self.check(**source, reserved="~QMSH_"),
                                 '"saves/~qmsh_Record"', 'begins with "~QMSH_"', "install record")
                self.assertEqual(self.check(**source, reserved="~MINE_"), [])

    def test_a_link_no_copy_could_go_through_is_refused(self):
        game = self.tmp / "links"
        write_tree(game, {"vant.exe": program(30), MAP: b"map"})
        broken = [("dangling", "levels/gone.map", "nowhere.map", 'is a link to "nowhere.map", which does not exist'),
                  ("looping", "levels/loop", "loop", "which leads back to itself"),
                  ("back up", "levels/up", "..", "a folder that holds it")]
        (game / "levels").mkdir()
        for label, name, target, problem in broken:
            with self.subTest(label):
                os.symlink(target, game / name)
                try:
                    self.assertUnfit(lambda: self.check(game_dir=game), f'LAUNCHER_GAME_DIR: "{name}" ', problem)
                finally:
                    (game / name).unlink()
        self.assertEqual(self.check(game_dir=game), [])

    def test_a_game_over_what_a_launcher_carries_is_refused_and_one_at_the_limit_is_not(self):
        # The limits docs/packaging.md gives, and the build's check of the program's size takes.
        self.assertEqual((MAX_LAUNCHER_FILE, MAX_ARCHIVE), (4_294_901_760, 4_292_804_608))
        huge = self.tmp / "huge"
        write_tree(huge, {"vant.exe": program(0, GAME_AND_MAP - len(b"map")), MAP: b"map"})
        with open(huge / "assets.pak", "wb") as f:
            f.truncate(MAX_ARCHIVE + 1 - GAME_AND_MAP)
        huge_zip = self.tmp / "huge.zip"
        with open(huge_zip, "wb") as f:
            f.truncate(MAX_ARCHIVE + 1)
        too_big = [f"{MAX_ARCHIVE + 1} bytes, more than the {MAX_ARCHIVE} bytes (4 GiB less 2 MiB and 64 KiB)",
                   "Windows runs no program of 4 GiB or more", "signature",
                   "fewer or smaller files", "download later"]
        refused = [
            ("too big a folder", dict(game_dir=huge), ["LAUNCHER_GAME_DIR", "its files (before compression) come to",
                                                       *too_big]),
            ("too big an archive", dict(zip=huge_zip), ["LAUNCHER_PAYLOAD_ZIP", "the archive is", *too_big]),
        ]
        for label, settings, expected in refused:
            with self.subTest(label):
                self.assertUnfit(lambda: self.check(**settings), *expected)
        # One byte less: at the limit.
        os.truncate(huge / "assets.pak", MAX_ARCHIVE - GAME_AND_MAP)
        self.assertEqual(self.check(game_dir=huge), [])

    def test_a_game_of_70000_entries_is_accepted(self):
        # The program and the map come last, where only an entry count of
        # more than 16 bits reaches; found by the ZIP64 end record also when
        # the end record gives none of its values.
        names = [f"levels/{i // 1000}/{i}.dat" for i in range(70_000)]
        records = ([pack.prepare(n, b"", pack.STORED) for n in names]
                   + [pack.prepare("vant.exe", program(3, 512), pack.DEFLATED),
                      pack.prepare(MAP, b"map", pack.DEFLATED)])
        many = self.tmp / "many.zip"
        pack.write_records(many, records)
        data = bytearray(many.read_bytes())
        end = EndRecord._make(END.unpack_from(data, len(data) - END.size))
        self.assertEqual(end.entries, LIMIT_16)
        END.pack_into(data, len(data) - END.size, *end._replace(cd_size=LIMIT_32, cd_start=LIMIT_32))
        all_ones = self.tmp / "many, all-ones end.zip"
        all_ones.write_bytes(data)
        for archive in (many, all_ones):
            with self.subTest(archive.name):
                self.assertEqual(self.check(zip=archive, workdir="./levels/69"), [])
                self.assertUnfit(lambda: self.check(zip=archive, workdir="./levels/70"),
                                 'LAUNCHER_GAME_WORKDIR "./levels/70" is not a folder')


class UnknownSettingTest(unittest.TestCase):
    KNOWN = ["LAUNCHER_PAYLOAD_ZIP", "LAUNCHER_GAME_DIR", "LAUNCHER_TAG", "LAUNCHER_GAME_EXE",
             "LAUNCHER_EPISODE_MAP", "LAUNCHER_GAME_WORKDIR", "LAUNCHER_GAME_ARGS", "LAUNCHER_PASS_ARGS",
             "LAUNCHER_UPDATE", "LAUNCHER_ICON", "LAUNCHER_GAME_EXCLUDE", "LAUNCHER_OUTPUT_NAME",
             "LAUNCHER_PRODUCT_NAME", "LAUNCHER_VERSION", "LAUNCHER_COMPANY", "LAUNCHER_DESCRIPTION",
             "LAUNCHER_COPYRIGHT", "LAUNCHER_WINDOW_TITLE", "LAUNCHER_SIGN_PKCS12", "LAUNCHER_SIGN_TIMESTAMP_URL"]

    def test_a_misspelt_setting_is_named_with_the_settings_nearest_to_it(self):
        for given, nearest in (("LAUNCHER_VERSON", "LAUNCHER_VERSION"), ("launcher_tag", "LAUNCHER_TAG"),
                               ("LAUNCHER_GAMEDIR", "LAUNCHER_GAME_DIR")):
            with self.subTest(given):
                self.assertIn(f"{given} is not a setting of the launcher (misspelt?); the nearest are {nearest}, ",
                              check_settings.unknown_problem(given, self.KNOWN))


if __name__ == "__main__":
    unittest.main()
