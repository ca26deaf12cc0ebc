#!/usr/bin/env python3
"""The packager's settings, end to end: the launcher is configured and built
with them in a build folder of the test's own, and the .exe must carry
exactly the archive, the icon and the texts that were asked for.

  test_packaging.py --list
  test_packaging.py [--source DIR] [--build DIR] [--cmake CMAKE] [--generator NAME]
                    [--wine-prefix DIR] [-D VAR=VALUE ...] GROUP [unittest options]

The cases come in groups (--list names them), each run on its own in its
build folder DIR, so that ctest runs the groups side by side.  The groups
that judge settings configure and stop there: nothing is built.  A group
that builds does it once with the demo's settings, then each case
configures again with all its settings spelt out, so that the cases hold in
any order and only what their settings change is built again.  The cases
of each kind of refusal are tables in tests/payload (check_settings.py)
and in SettingChecksInCMake here; one configure for each kind shows that
the setting reaches its check.  Signing uses a self-signed certificate
made for the run.  A first start under Wine needs an X display (scripts/test
has one) and is skipped without; it runs in the Wine prefix given, the
test run's, or else in one of its own under DIR.  What the cases make is
left under DIR/cases for a look after a failure.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import secrets
import shlex
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "payload"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "payload"))
import game_icon  # noqa: E402
from sample_files import (BAD_ICONS, CONSOLE_32, NOT_PROGRAMS, bitmap, group, ico, icon_program, make_icon,  # noqa: E402
                          noise, program, write_tree)

MAP = "worlds/Quillmarsh/Quillmarsh.map"
# The version and the texts of a launcher given none.
TEXT_DEFAULTS = {
    "LAUNCHER_PRODUCT_NAME": "Quillmarsh",
    "LAUNCHER_VERSION": "1.0.0.0",
    "LAUNCHER_COMPANY": "",
    "LAUNCHER_DESCRIPTION": "",
    "LAUNCHER_COPYRIGHT": "",
    "LAUNCHER_WINDOW_TITLE": "",
}
# How a launcher given none of these starts its game, spelt out in every
# configure like the rest.
GAME_START_DEFAULTS = {"LAUNCHER_GAME_WORKDIR": "launcher", "LAUNCHER_GAME_ARGS": "", "LAUNCHER_PASS_ARGS": "OFF"}
# What one launcher can carry: a ZIP appended to the launcher's own 1 MiB,
# the whole under 4 GiB less 64 KiB kept for a signature.
MAX_ARCHIVE = 4 * 1024 ** 3 - 2 * 1024 ** 2 - 64 * 1024

# Filled in from the command line before the tests run.
SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build" / "packaging-test"
CMAKE = "cmake"
CONFIGURE = []
GENERATOR = []
WINE_PREFIX = None


def icon_pixels(ico):
    """The colour pixels of an .ico's first image: what the resource keeps."""
    offset, = struct.unpack_from("<I", ico, 6 + 12)
    header_size, width, height, _, bits = struct.unpack_from("<IiiHH", ico, offset)
    start = offset + header_size
    return ico[start:start + width * (height // 2) * bits // 8]


def sections(exe):
    """{name: (file offset, size)} of a PE file's sections, from its section table."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    assert exe[pe:pe + 4] == b"PE\0\0", "not a PE file"
    count, = struct.unpack_from("<H", exe, pe + 6)
    optional_size, = struct.unpack_from("<H", exe, pe + 20)
    table = pe + 24 + optional_size
    found = {}
    for i in range(count):
        name, vsize, _, raw_size, raw_ptr = struct.unpack_from("<8sIIII", exe, table + 40 * i)
        found[name.rstrip(b"\0").decode()] = (raw_ptr, min(vsize, raw_size))
    return found


def pack_folder(folder, out):
    subprocess.run([sys.executable, "-B", SOURCE / "payload" / "pack.py", folder, out],
                   check=True)
    return out


def digest(data):
    return hashlib.sha256(data).hexdigest()


def folder_files(root):
    """{entry name: digest}: a failure then shows which files differ, not their bytes."""
    return {p.relative_to(root).as_posix(): digest(p.read_bytes())
            for p in root.rglob("*") if p.is_file()}


def write_raw_archive(out, entries):
    """An archive with whatever names it is given, which pack.py would refuse."""
    sys.path.insert(0, str(SOURCE / "payload"))
    try:
        import pack
    finally:
        sys.path.pop(0)
    pack.write_archive(out, entries)
    return out


def first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def coff_time_stamp(exe):
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    return struct.unpack_from("<I", exe, pe + 8)[0]


def flat(output):
    """CMake's output with its lines joined: it wraps a message's lines."""
    return " ".join(output.split())


class Signing:
    """A self-signed code-signing certificate (cert.pem) and its key in a
    .p12 under a password no other file holds."""

    def __init__(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        self.password = "pw-" + secrets.token_hex(12)
        self.cert, key, self.pkcs12 = folder / "cert.pem", folder / "key.pem", folder / "sign.p12"
        openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=Launcher test signer", "-keyout", key, "-out", self.cert,
                 "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning"])
        openssl(["pkcs12", "-export", "-inkey", key, "-in", self.cert, "-out", self.pkcs12,
                 "-passout", "env:P12_PASSWORD"], P12_PASSWORD=self.password)
        key.unlink()


def openssl(args, **env):
    r = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=dict(os.environ, **env))
    if r.returncode:
        raise AssertionError(f"openssl {args[0]} failed:\n{r.stdout}")


class PackagingCase(unittest.TestCase):
    """A group of cases in the build folder BUILD, configured first with the
    demo's settings and built, or only configured, or left alone."""
    first = "build"

    @classmethod
    def setUpClass(cls):
        cls.cases = BUILD / "cases"
        shutil.rmtree(cls.cases, ignore_errors=True)
        cls.cases.mkdir(parents=True)
        cls.default_icon = SOURCE / "res" / "launcher.ico"
        cls.default_pixels = icon_pixels(cls.default_icon.read_bytes())
        if cls.first is None:
            return
        r = cls.configure()
        if r.returncode:
            raise AssertionError(f"first configure failed:\n{r.stdout}")
        if cls.first == "build":
            r = cls.build()
            if r.returncode:
                raise AssertionError(f"first build failed:\n{r.stdout}")

    @classmethod
    def configure(cls, zip="", game_dir="", icon=None, name="launcher", tag=None, exclude="",
                  game_exe="./vant.exe", map=f"./{MAP}", texts=None, sign="", timestamp="",
                  folder=None, env=None, build_type="Release", update="OFF", extra=()):
        """Configure with every setting spelt out; a game of the packager's
        own gets the tag GAME unless told otherwise, the demo none."""
        settings = {
            "LAUNCHER_PAYLOAD_ZIP": zip,
            "LAUNCHER_GAME_DIR": game_dir,
            "LAUNCHER_TAG": ("GAME" if zip or game_dir else "") if tag is None else tag,
            "LAUNCHER_GAME_EXCLUDE": exclude,
            "LAUNCHER_GAME_EXE": game_exe,
            "LAUNCHER_EPISODE_MAP": map,
            "LAUNCHER_ICON": icon or cls.default_icon,
            "LAUNCHER_OUTPUT_NAME": name,
            **TEXT_DEFAULTS,
            **(texts or {}),
            "LAUNCHER_SIGN_PKCS12": sign,
            "LAUNCHER_SIGN_TIMESTAMP_URL": timestamp,
            "LAUNCHER_UPDATE": update,
            **GAME_START_DEFAULTS,
        }
        folder = folder or BUILD
        generator = [] if (folder / "CMakeCache.txt").exists() else GENERATOR
        return subprocess.run(
            [CMAKE, "-S", SOURCE, "-B", folder, f"-DCMAKE_BUILD_TYPE={build_type}",
             "-DBUILD_TESTING=OFF", f"-DPython3_EXECUTABLE={sys.executable}", *CONFIGURE, *generator,
             *(f"-D{k}={v}" for k, v in settings.items()), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    @classmethod
    def build(cls, folder=None, env=None):
        # Other groups build beside this one: up to 8 jobs, fewer on fewer CPUs.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, len(os.sched_getaffinity(0)))))
        return subprocess.run([CMAKE, "--build", folder or BUILD, "--target", "launcher", "--parallel", jobs],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    def configured(self, **settings):
        r = self.configure(**settings)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r

    def assertRefused(self, r, *texts):
        """The configure or build r failed, saying every one of texts."""
        self.assertNotEqual(r.returncode, 0, r.stdout)
        for text in texts:
            self.assertIn(flat(text), flat(r.stdout))

    def assertNothingCompiled(self):
        compiled = sorted(str(p.relative_to(BUILD)) for p in BUILD.rglob("*.obj"))
        self.assertEqual(compiled, [], "a group that only configures compiled something")

    def first_start(self, scratch, arguments=(), **game_env):
        """Run the built launcher under Wine in the new, empty folder scratch
        with its arguments; return what the game recorded there."""
        if not os.environ.get("DISPLAY"):
            self.skipTest("no X display for Wine: run the tests through scripts/test")
        shutil.rmtree(scratch, ignore_errors=True)
        scratch.mkdir(parents=True)
        shutil.copy(BUILD / "launcher.exe", scratch)
        # The test run's prefix serves all its tests and is left to them; a
        # prefix of our own is made afresh and its processes ended after.
        own = WINE_PREFIX is None
        prefix = BUILD / "wine" if own else WINE_PREFIX
        if own:
            shutil.rmtree(prefix, ignore_errors=True)
        record = scratch / "record.txt"
        wine_run = [SOURCE / "scripts" / "wine-run", prefix]
        # Wine's server outlives the run and holds on to its output: a file,
        # not a pipe, takes what the run says. The game ends at once, so the
        # launcher ends with it.
        log_file = scratch.with_name(scratch.name + ".log")
        with open(log_file, "w") as log:
            try:
                r = subprocess.run([*wine_run, "launcher.exe", *arguments], cwd=scratch, stdout=log, stderr=log,
                                   timeout=120,
                                   env=dict(os.environ, VANT_EXIT="1", VANT_RECORD=f"Z:{record}", **game_env))
            finally:
                if own:
                    subprocess.run([*wine_run, "--kill"], stdout=log, stderr=log)
        self.assertEqual(r.returncode, 0, log_file.read_text())
        return record.read_text(encoding="utf-8") if record.exists() else ""

    def built(self, exe_name="launcher", folder=None, env=None):
        """Build and return the new .exe's bytes; an .exe left from before does not count."""
        exe = (folder or BUILD) / f"{exe_name}.exe"
        exe.unlink(missing_ok=True)
        r = self.build(folder, env)
        self.assertEqual(r.returncode, 0, r.stdout)
        return exe.read_bytes()

    def assertEmbeds(self, exe, archive, folder=None):
        """The archive is in the .exe once, whole, after the program's last
        section, where the facts written into the program place it, and
        those facts give its size."""
        at = exe.find(archive)
        self.assertGreaterEqual(at, 0, "archive not found in the .exe")
        self.assertEqual(exe.find(archive, at + 1), -1, "archive found twice in the .exe")
        image_end = max(start + size for start, size in sections(exe).values())
        self.assertGreaterEqual(at, image_end, "archive inside the program's sections")
        facts = exe.find(b"Payload facts 1\0")
        self.assertGreaterEqual(facts, 0, "no facts in the .exe")
        self.assertEqual(struct.unpack_from("<QQ", exe, facts + 16), (at, len(archive)))

    def assertIcon(self, exe, pixels):
        self.assertEqual(exe.count(pixels), 1, "icon pixels not in the .exe once")
        if pixels != self.default_pixels:
            self.assertNotIn(self.default_pixels, exe)


class SettingRefusals(PackagingCase):
    """A setting that would fail the build or every player stops the
    configure, before anything compiles: one configure for each kind, the
    setting named in CMake's error."""
    first = "configure"

    def test_each_kind_of_unfit_setting_stops_the_configure(self):
        root = self.cases / "refused"
        game = root / "game"
        write_tree(game, {MAP: b"map", "bin/Game.exe": CONSOLE_32, "bin/dll.exe": NOT_PROGRAMS["dll"][0],
                          "bin/data/config.ini": b"[video]\n", "saves/~qmsh_Record": b"x"})
        archive = pack_folder(game, root / "game.zip")
        no_map = write_raw_archive(root / "no map.zip", [("vant.exe", program(3), 8),
                                                         ("worlds/Quillmarsh/other.map", b"m", 8)])
        sparse_zip = root / "huge.zip"
        with open(sparse_zip, "wb") as f:
            f.truncate(MAX_ARCHIVE + 1)
        (root / "a PNG.ico").write_bytes(BAD_ICONS["a PNG"][0])
        # -D drops a space at the end; a cache script keeps it.
        space = root / "space.cmake"
        space.write_text('set(LAUNCHER_OUTPUT_NAME "Game " CACHE STRING "" FORCE)\n')
        dangling = root / "dangling"
        write_tree(dangling, {"vant.exe": program(30), MAP: b"map"})
        os.symlink("nowhere.map", dangling / "current.map")
        in_game = dict(game_dir=game, game_exe="./bin/Game.exe")
        refused = [
            ("no tag with a folder", dict(in_game, tag=""), ["LAUNCHER_TAG is required with LAUNCHER_GAME_DIR"]),
            ("a name ending in a space", dict(extra=["-C", space]), ['LAUNCHER_OUTPUT_NAME "Game " ends in \' \'']),
            ("an icon that is a PNG", dict(icon=root / "a PNG.ico"),
             ["LAUNCHER_ICON", "does not begin with an icon's header"]),
            ("a DLL as the game", dict(in_game, game_exe="./bin/dll.exe"),
             ['LAUNCHER_GAME_EXE "./bin/dll.exe"', "library (DLL)"]),
            ("an executable the archive lacks", dict(zip=archive),
             ['LAUNCHER_GAME_EXE "./vant.exe" is not in the archive', "nearest names found"]),
            ("a map the archive lacks", dict(zip=no_map), [f'LAUNCHER_EPISODE_MAP "./{MAP}"', '"worlds/Quillmarsh/other.map"']),
            ("a missing folder", dict(in_game, game_dir=root / "nowhere"), ["LAUNCHER_GAME_DIR", "no such folder"]),
            ("too big an archive", dict(zip=sparse_zip, game_exe="./vant.exe"),
             ["LAUNCHER_PAYLOAD_ZIP", f"{MAX_ARCHIVE + 1} bytes, more than the {MAX_ARCHIVE} bytes"]),
            ("a dangling link", dict(game_dir=dangling), ['LAUNCHER_GAME_DIR: "current.map" is a link to "nowhere.map"']),
            ("a name the launcher keeps", dict(in_game, tag="QMSH"), ['"saves/~qmsh_Record"', 'begins with "~QMSH_"']),
            ("a working directory the game lacks", dict(in_game, extra=["-DLAUNCHER_GAME_WORKDIR=./bin/date"]),
             ['LAUNCHER_GAME_WORKDIR "./bin/date" is not a folder in', '"bin/data"']),
            ("a working directory without ./", dict(in_game, extra=["-DLAUNCHER_GAME_WORKDIR=bin"]),
             ["LAUNCHER_GAME_WORKDIR must be launcher", 'not "bin"']),
            ("an open quote", dict(extra=['-DLAUNCHER_GAME_ARGS=-name "Marsh']),
             ['LAUNCHER_GAME_ARGS leaves a quote open: -name "Marsh']),
            ("neither on nor off", dict(extra=["-DLAUNCHER_PASS_ARGS=sometimes"]),
             ['LAUNCHER_PASS_ARGS must be ON or OFF, not "sometimes"']),
            ("three numbers", dict(texts={"LAUNCHER_VERSION": "1.0.0"}),
             ["LAUNCHER_VERSION must be four numbers from 0 to 65535"]),
            ("an archive and a folder", dict(in_game, zip=archive),
             ["Give LAUNCHER_PAYLOAD_ZIP or LAUNCHER_GAME_DIR, not both"]),
        ]
        for label, settings, expected in refused:
            with self.subTest(label):
                if "-C" in settings.get("extra", ()):
                    # A configure for another game than the last resets
                    # what a cache script set, as it resets every setting
                    # the command line does not give: the demo comes first.
                    self.configured()
                r = self.configure(**settings)
                self.assertRefused(r, "CMake Error", *expected)
        self.assertNothingCompiled()

    def test_a_misspelt_setting_stops_the_configure(self):
        # In capitals, and in small letters, which CMake's names tell apart.
        for given, name, nearest in (("-DLAUNCHER_VERSON=2.0.0.0", "LAUNCHER_VERSON", "LAUNCHER_VERSION"),
                                     ("-Dlauncher_tag=MINE", "launcher_tag", "LAUNCHER_TAG")):
            with self.subTest(given):
                r = self.configure(extra=[given])
                self.assertRefused(r, f"{name} is not a setting of the launcher (misspelt?); the nearest are {nearest}")
                # Dropped from the cache: the configure with the right name passes.
                self.configured()
        # A setting given with its type is the setting.
        self.configured(extra=["-DLAUNCHER_COMPANY:STRING=Ølsen"])
        self.assertNothingCompiled()

    def test_password_given_to_cmake_is_refused_and_forgotten(self):
        password = "pw-" + secrets.token_hex(12)
        r = self.configure(extra=[f"-DLAUNCHER_SIGN_PASSWORD={password}"])
        self.assertRefused(r, "LAUNCHER_SIGN_PASSWORD is read from the environment of the build")
        self.assertFalse(password in (BUILD / "CMakeCache.txt").read_text(), "the password is in the cache")


class AcceptedSettings(PackagingCase):
    """Settings the configure takes, and where they put the launcher."""
    first = "configure"

    def test_accepted_settings_name_the_launcher(self):
        game = self.cases / "accepted" / "game"
        write_tree(game, {"bin/Game.exe": CONSOLE_32, "bin/data/config.ini": b"[video]\n"})
        archive = pack_folder(game, self.cases / "accepted" / "game.zip")
        start = dict(game_exe="./bin/Game.exe", map="")
        # (settings, the launcher's file name)
        accepted = [
            (dict(), "launcher.exe"),
            (dict(tag="My-Game_2", name="Game"), "Game.exe"),
            (dict(name="Game.exe"), "Game.exe"),
            (dict(name="Game.EXE"), "Game.EXE"),
            (dict(name="Ølsen's Game"), "Ølsen's Game.exe"),
            (dict(start, zip=archive, extra=["-DLAUNCHER_GAME_WORKDIR=./BIN/Data/"]), "launcher.exe"),
            (dict(start, game_dir=game, extra=['-DLAUNCHER_GAME_ARGS=-name "a \\"b\\"" -saves "C:\\Saves\\\\"',
                                               "-DLAUNCHER_PASS_ARGS=on"]), "launcher.exe"),
        ]
        for settings, exe_name in accepted:
            with self.subTest(settings=settings):
                self.configured(**settings)
                self.assertEqual((BUILD / "launcher-path.txt").read_text(), f"{BUILD / exe_name}\n")
        self.assertNothingCompiled()

    def test_another_game_starts_from_the_defaults(self):
        """A packager who configured and built WordPad and then configured
        Regedit in one build folder gets no WordPad.exe, and Regedit's
        defaults come from Regedit."""
        root = self.cases / "another game"
        shutil.rmtree(root, ignore_errors=True)
        for name in ("wordpad", "regedit"):
            write_tree(root / name, {f"{name}.exe": program(40), MAP: b"map"})
        self.configured(game_dir=root / "wordpad", game_exe="./wordpad.exe", tag="ACCESSORY", name="WordPad",
                        texts={"LAUNCHER_PRODUCT_NAME": "WordPad", "LAUNCHER_VERSION": "6.1.0.0"})
        # As a build would have left it, where the configure said it goes.
        (BUILD / "WordPad.exe").write_bytes(b"WordPad's launcher")
        self.assertEqual((BUILD / "launcher-path.txt").read_text().strip(), str(BUILD / "WordPad.exe"))

        def cache():
            lines = (BUILD / "CMakeCache.txt").read_text().splitlines()
            return dict(re.match(r"(LAUNCHER_\w+):\w+=(.*)", line).groups()
                        for line in lines if line.startswith("LAUNCHER_"))

        def configure(*settings):
            r = subprocess.run([CMAKE, "-S", SOURCE, "-B", BUILD, *settings],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(r.returncode, 0, r.stdout)
            return r.stdout

        out = configure(f"-DLAUNCHER_GAME_DIR={root / 'regedit'}", "-DLAUNCHER_GAME_EXE=./regedit.exe",
                        "-DLAUNCHER_TAG=ACCESSORY")
        self.assertIn("Another game than the last configure's: back to their defaults go", out)
        self.assertFalse((BUILD / "WordPad.exe").exists(), "the last game's launcher stayed")
        settings = cache()
        self.assertEqual((settings["LAUNCHER_OUTPUT_NAME"], settings["LAUNCHER_PRODUCT_NAME"],
                          settings["LAUNCHER_VERSION"], settings["LAUNCHER_TAG"], settings["LAUNCHER_GAME_EXE"]),
                         ("", "", "1.0.0.0", "ACCESSORY", "./regedit.exe"))
        # Regedit's own, never the demo's: named after its folder, started in
        # its own, with a plain icon as its program has none.
        for said in ("-- LAUNCHER_OUTPUT_NAME: regedit, the game's name", "-- LAUNCHER_GAME_WORKDIR: game",
                     "-- LAUNCHER_ICON: the launcher's plain icon"):
            self.assertIn(said, out)
        # The same game again keeps what the cache holds.
        out = configure("-DLAUNCHER_OUTPUT_NAME=Regedit")
        self.assertNotIn("Another game", out)
        self.assertEqual((cache()["LAUNCHER_OUTPUT_NAME"], cache()["LAUNCHER_GAME_EXE"]), ("Regedit", "./regedit.exe"))


class SettingChecksInCMake(unittest.TestCase):
    """The checks the configure makes in CMake itself, case by case, each
    run on its own value in script mode (check_setting.cmake)."""

    def check(self, function, value):
        return subprocess.run([CMAKE, f"-DSOURCE={SOURCE}", f"-DCHECK={function}", f"-DVALUE={value}",
                               "-P", Path(__file__).with_name("check_setting.cmake")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")

    def assertChecks(self, function, refused, accepted):
        """Each value of refused (value, what is said) stops the check with
        CMake's error; each of accepted passes it."""
        for value, reason in refused:
            with self.subTest(value, refused=True):
                r = self.check(function, value)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("CMake Error", r.stdout)
                self.assertIn(flat(reason), flat(r.stdout))
        for value in accepted:
            with self.subTest(value, refused=False):
                r = self.check(function, value)
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_version_must_be_four_numbers_to_65535(self):
        wrong = "SETTING must be four numbers from 0 to 65535"
        self.assertChecks("check_launcher_version",
                          [(v, wrong) for v in ("1.0.0", "1.0.0.0.0", "1.0.0.65536", "1.0.x.0", "1,0,0,0",
                                                "-1.0.0.0", "1.0.0.0x", "99999999999999999999.0.0.0", "")],
                          ["65535.0.0.65535", "1.02.0.0"])
        # Leading zeros go: the resource holds numbers.
        self.assertIn("numbers 1,2,0,0", self.check("check_launcher_version", "1.02.0.0").stdout)

    def test_working_directory_is_launcher_game_or_a_folder_inside_the_install(self):
        self.assertChecks("check_game_workdir", [
            ("bin", 'SETTING must be launcher (the launcher\'s working directory), game'),
            ("bin", 'like ./bin'),
            ("./../saves", 'not "./../saves"'),
            ("./bin/../..", 'not "./bin/../.."'),
            ("./.", 'not "./."'),
            ("C:/Games", 'not "C:/Games"'),
            ("./bin\\data", 'not "./bin\\data"'),
            ("/bin", 'not "/bin"'),
            ("", 'not ""'),
        ], ["launcher", "game", "./bin", "./BIN/Data/", "./Spiel Daten/Ølsen"])

    def test_game_arguments_are_utf8_without_control_characters_and_close_every_quote(self):
        self.assertChecks("check_game_args", [
            ('-name "Marsh', 'SETTING leaves a quote open: -name "Marsh'),
            ('-saves "C:\\Saves\\"', "a backslash right before a quote escapes it"),
            ("-windowed\n-lang de", "SETTING holds a control character"),
            ("-windowed\t-lang de", "SETTING holds a control character"),
            ("-name caf\udce9", "SETTING is not UTF-8"),
        ], ["", "-windowed", '-name "a \\"b\\"" -saves "C:\\Saves\\\\"', '-name "Café \\"Ølsen\\""'])

    def test_a_switch_is_on_or_off(self):
        self.assertChecks("check_switch", [("sometimes", 'SETTING must be ON or OFF, not "sometimes"'),
                                           ("", 'SETTING must be ON or OFF, not ""')],
                          ["ON", "off", "Yes", "n", "TRUE", "0", "1"])


class GivenArchive(PackagingCase):
    """The demo's archive or the packager's, with the icon, name, version
    and texts asked for."""

    def test_demo_payload_by_default(self):
        self.configured()
        exe = self.built()
        self.assertEmbeds(exe, (BUILD / "payload" / "demo.zip").read_bytes())
        self.assertIcon(exe, self.default_pixels)

    def test_given_archive_icon_and_name(self):
        folder = self.cases / "given"
        write_tree(folder / "game", {"vant.exe": program(1, 5000), MAP: noise(2, 800)})
        archive = pack_folder(folder / "game", folder / "game.zip")
        icon = make_icon(folder / "other.ico", 3)
        self.configured(zip=archive, icon=icon, name="MyGame")
        (BUILD / "launcher.exe").unlink(missing_ok=True)
        exe = self.built("MyGame")
        self.assertFalse((BUILD / "launcher.exe").exists())
        self.assertEmbeds(exe, archive.read_bytes())
        self.assertIcon(exe, icon_pixels(icon.read_bytes()))

    def test_version_and_texts_reach_the_launcher(self):
        texts = {
            "LAUNCHER_PRODUCT_NAME": "Marsh; \"Deluxe\"",
            "LAUNCHER_VERSION": "7.0.65535.12",
            "LAUNCHER_COMPANY": "Café \"Ølsen\" & Co",
            "LAUNCHER_COPYRIGHT": "© Ølsen; 2026",
            "LAUNCHER_WINDOW_TITLE": "Ølsen's \"Marsh\"; setup",
        }
        self.configured(texts=texts, name="Marsh")
        exe = self.built("Marsh")
        # The resource holds UTF-16 text; the title is the code's UTF-8.
        wanted = [texts[k] for k in ("LAUNCHER_PRODUCT_NAME", "LAUNCHER_COMPANY", "LAUNCHER_COPYRIGHT")]
        wanted += ["Marsh; \"Deluxe\" launcher", "Marsh.exe", "7.0.65535.12"]
        for text in wanted:
            with self.subTest(text):
                self.assertIn(text.encode("utf-16-le") + b"\0\0", exe)
        self.assertIn(texts["LAUNCHER_WINDOW_TITLE"].encode() + b"\0", exe)
        # VS_FIXEDFILEINFO: signature, structure version, then the file and
        # product versions, each as its high and low double word.
        numbers = struct.pack("<II", 7 << 16, 65535 << 16 | 12)
        self.assertIn(struct.pack("<II", 0xFEEF04BD, 0x10000) + numbers * 2, exe)

    def test_archive_the_launcher_could_not_install_stops_the_build(self):
        game, world = ("vant.exe", program(3), 8), (MAP, b"map", 8)
        cases = [
            ("escapes the folder", [game, ("../evil.txt", b"x", 8), world],
             ['"../evil.txt"', "'..' element in entry name"]),
            ("absolute name", [game, ("/etc/evil.txt", b"x", 8), world],
             ['"/etc/evil.txt"', "leading '/' in entry name"]),
        ]
        for label, entries, expected in cases:
            with self.subTest(label):
                archive = write_raw_archive(self.cases / f"bad {label}.zip", entries)
                self.configured(zip=archive)
                exe = BUILD / "launcher.exe"
                exe.unlink(missing_ok=True)
                r = self.build()
                self.assertRefused(r, *expected)
                self.assertFalse(exe.exists())

    def test_executable_named_in_another_case_is_carried(self):
        game = self.cases / "settings" / "game"
        shutil.rmtree(game, ignore_errors=True)
        write_tree(game, {"WineMine.exe": program(9, 3000), "readme.txt": b"read me", MAP: noise(10, 500)})
        self.configured(game_dir=game, game_exe="./winemine.exe")
        exe = self.built()
        self.assertEmbeds(exe, (BUILD / "payload" / "game.zip").read_bytes())


class SignedLauncher(PackagingCase):
    """The launcher signed as it is linked, or not at all."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign = Signing(cls.cases / "sign")

    def test_signed_launcher_verifies_keeps_its_archive_and_installs_the_game_under_wine(self):
        self.configured()
        unsigned = self.built()
        env = dict(os.environ, LAUNCHER_SIGN_PASSWORD=self.sign.password)
        # Given at configure time as well: nothing may keep it from there either.
        r = self.configure(sign=self.sign.pkcs12, env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        exe = self.built(env=env)
        r = subprocess.run(["osslsigncode", "verify", "-in", BUILD / "launcher.exe", "-CAfile", self.sign.cert],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Signature verification: ok", r.stdout)
        self.assertEmbeds(exe, (BUILD / "payload" / "demo.zip").read_bytes())
        # The signature is only added: taken off, it leaves the launcher as linked.
        stripped = self.cases / "sign" / "signature removed.exe"
        stripped.unlink(missing_ok=True)
        subprocess.run(["osslsigncode", "remove-signature", "-in", BUILD / "launcher.exe", "-out", stripped],
                       check=True, stdout=subprocess.DEVNULL)
        # The PE checksum is the one field that signing sets.
        checksum = struct.unpack_from("<I", unsigned, 0x3C)[0] + 24 + 64
        without = bytearray(stripped.read_bytes())
        without[checksum:checksum + 4] = unsigned[checksum:checksum + 4]
        self.assertTrue(without == unsigned, "signing changed the launcher's own bytes")
        holding = [p for p in BUILD.rglob("*")
                   if p.is_file() and not p.is_symlink() and self.sign.password.encode() in p.read_bytes()]
        self.assertEqual(holding, [], "the password is written down in the build folder")
        scratch = self.cases / "first start"
        record = self.first_start(scratch)
        self.assertEqual((scratch / "!QMSH_data" / "vant.exe").read_bytes(),
                         zipfile.ZipFile(BUILD / "payload" / "demo.zip").read("vant.exe"))
        self.assertIn("map 1", record, "the game was not started on its map")

    def test_failed_signing_fails_the_build_and_leaves_no_launcher(self):
        cases = [
            ("wrong password", "not-" + self.sign.password, "", "Wrong password?"),
            ("no password", None, "", "LAUNCHER_SIGN_PASSWORD is not set"),
            ("time-stamping server unreachable", self.sign.password, "http://127.0.0.1:9/",
             "timestamping failed"),
        ]
        for label, password, timestamp, expected in cases:
            with self.subTest(label):
                env = dict(os.environ)
                env.pop("LAUNCHER_SIGN_PASSWORD", None)
                if password is not None:
                    env["LAUNCHER_SIGN_PASSWORD"] = password
                self.configured(sign=self.sign.pkcs12, timestamp=timestamp)
                exe = BUILD / "launcher.exe"
                exe.unlink(missing_ok=True)
                r = self.build(env=env)
                self.assertRefused(r, expected, "was not signed and is deleted")
                self.assertEqual(sorted(p.name for p in BUILD.glob("launcher.exe*")), [])


class GameFolderChanges(PackagingCase):
    """A game folder is packed again whenever it is other than the last
    pack saw it, and only then."""

    def test_game_folder_is_packed_again_when_it_changes(self):
        game = self.cases / "folder" / "game"
        write_tree(game, {
            "vant.exe": program(4, 6000),
            MAP: noise(5, 900),
            "graphics/tiles/grass.png": noise(6, 1500, b"\x89PNG\r\n\x1a\n"),
            "graphics/tiles/grass.txt": b"tile 16 16\n" * 40,
        })
        zip_path = BUILD / "payload" / "game.zip"
        zip_path.unlink(missing_ok=True)
        self.configured(game_dir=game)

        grass = game / "graphics/tiles/grass.png"

        def replace_grass(seed, older_by):
            """grass.png replaced by other bytes of its size, its time stamp
            set older_by seconds back: a new build of the game unpacked over
            the folder with tar -x or unzip (which keep the files' own,
            older times), or, with 0, given the old time by touch -r."""
            old = grass.stat()
            grass.write_bytes(noise(seed, old.st_size, b"\x89PNG\r\n\x1a\n"))
            os.utime(grass, ns=(old.st_atime_ns, old.st_mtime_ns - older_by * 10 ** 9))

        # Built again with cmake --build only, as a packager would after
        # editing the folder: no configure in between.
        steps = [
            ("as made", lambda: None),
            ("a file changed", lambda: grass.write_bytes(noise(7, 1500, b"\x89PNG\r\n\x1a\n"))),
            ("a file added", lambda: write_tree(game, {"sound/rain.ogg": noise(8, 700, b"OggS")})),
            ("a file removed", lambda: (game / "graphics/tiles/grass.txt").unlink()),
            ("an empty folder added", lambda: (game / "saves").mkdir()),
            ("a file replaced by an older one", lambda: replace_grass(13, 86400)),
            ("a file replaced by one of its size and time (touch -r)", lambda: replace_grass(14, 0)),
        ]
        previous = None
        without_game = BUILD / "programs" / "launcher.without-game"
        linked = None
        for label, change in steps:
            with self.subTest(label):
                change()
                exe = self.built()
                archive = zip_path.read_bytes()
                self.assertTrue(archive != previous, "game.zip was not packed again")
                self.assertEmbeds(exe, archive)
                # A new game is only attached: the program stays as it was linked.
                if linked is not None:
                    self.assertEqual(without_game.stat().st_mtime_ns, linked, "the program was linked again")
                linked = without_game.stat().st_mtime_ns
                with zipfile.ZipFile(zip_path) as z:
                    packed = {i.filename: digest(z.read(i)) for i in z.infolist() if not i.is_dir()}
                    folders = {i.filename for i in z.infolist() if i.is_dir()}
                self.assertEqual(packed, folder_files(game))
                self.assertEqual(folders, {f"{p.relative_to(game).as_posix()}/" for p in game.rglob("*") if p.is_dir()})
                previous = archive
        with self.subTest("nothing changed"):
            exe = BUILD / "launcher.exe"
            linked = exe.stat().st_mtime_ns
            r = self.build()
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertNotIn("Packing", r.stdout)
            self.assertEqual(exe.stat().st_mtime_ns, linked, r.stdout)


class GameFolderContents(PackagingCase):
    """What of a game folder goes into the launcher, and how the launcher
    built from it starts the game."""

    def test_links_are_followed_and_clutter_left_out(self):
        root = self.cases / "links"
        shutil.rmtree(root, ignore_errors=True)
        write_tree(root / "shared", {"music/theme.ogg": noise(31, 900, b"OggS"), "font.ttf": noise(32, 400)})
        game = root / "game"
        kept = {"vant.exe": program(30), MAP: noise(33, 300), "levels/easy.map": b"easy",
                "art/title.png": noise(34, 500, b"\x89PNG\r\n\x1a\n"), ".gitignore": b"*.psd\n"}
        clutter = {".git/HEAD": b"ref: refs/heads/main\n", ".git/config": b"[core]\n", "Thumbs.db": b"t",
                   "art/.DS_Store": b"d", "art/title.psd": b"psd", "art/deep/logo.psd": b"psd"}
        write_tree(game, {**kept, **clutter})
        links = {"current.map": "levels/easy.map", "more levels": "levels", "music": "../shared/music",
                 "font.ttf": str(root / "shared" / "font.ttf")}
        for name, target in links.items():
            os.symlink(target, game / name)
        r = self.configured(game_dir=game, exclude="art/**/*.psd")
        for name, target in (("music", root / "shared" / "music"), ("font.ttf", root / "shared" / "font.ttf")):
            self.assertIn(f'-- LAUNCHER_GAME_DIR: "{name}" is a link to "{target}", outside the game folder', r.stdout)
        self.assertNotIn('"current.map" is a link', r.stdout)
        self.assertIn(f"-- LAUNCHER_GAME_DIR: {len(clutter)} files left out", r.stdout)
        self.built()
        with zipfile.ZipFile(BUILD / "payload" / "game.zip") as z:
            packed = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
        expected = {**kept, "current.map": b"easy", "more levels/easy.map": b"easy",
                    "music/theme.ogg": (root / "shared" / "music" / "theme.ogg").read_bytes(),
                    "font.ttf": (root / "shared" / "font.ttf").read_bytes()}
        self.assertEqual({n: digest(d) for n, d in packed.items()}, {n: digest(d) for n, d in expected.items()})

    def test_a_file_growing_while_it_is_packed_fails_the_build(self):
        game = self.cases / "growing"
        shutil.rmtree(game, ignore_errors=True)
        # Some 20 MB, which take the packer a while to deflate.
        log = "".join(f"{i}: the water rises in the marsh\n" for i in range(600_000)).encode()
        write_tree(game, {"vant.exe": program(15), MAP: b"map", "game.log": log})
        self.configured(game_dir=game)
        stop = threading.Event()

        def grow():
            with open(game / "game.log", "ab") as f:
                while not stop.wait(0.002):
                    f.write(b"one more line\n")
                    f.flush()

        writer = threading.Thread(target=grow)
        writer.start()
        try:
            r = self.build()
        finally:
            stop.set()
            writer.join()
        self.assertRefused(r, '"game.log" changed while it was packed')
        # Once nothing writes to it, the folder is packed as it is.
        self.built()
        with zipfile.ZipFile(BUILD / "payload" / "game.zip") as z:
            self.assertTrue(z.read("game.log") == (game / "game.log").read_bytes(), "game.log packed otherwise")

    def test_game_start_settings_reach_the_game_under_wine(self):
        """The packager's launcher, built from the cache settings, starts a
        game without a map in its own folder with the packager's arguments
        and then the player's, its executable named as Windows names
        programs."""
        game = self.cases / "game start" / "game"
        shutil.rmtree(game, ignore_errors=True)
        write_tree(game, {"bin/Game.exe": (BUILD / "vant.exe").read_bytes(), "bin/data/config.ini": b"[video]\n",
                          "readme.txt": b"r"})
        settings = {"LAUNCHER_GAME_WORKDIR": "game", "LAUNCHER_GAME_ARGS": '-name "\u00d8lsen \\"M\\""',
                    "LAUNCHER_PASS_ARGS": "ON"}
        self.configured(game_dir=game, game_exe="./bin/Game.exe", map="",
                        extra=[f"-D{k}={v}" for k, v in settings.items()])
        self.built()
        scratch = self.cases / "game start" / "first start"
        record = self.first_start(scratch, ["-level", "\u0434\u0432\u0430 3"], VANT_DATA="data\\config.ini")
        lines = dict(line.split(" ", 1) for line in record.splitlines() if " " in line)
        folder = "Z:" + str(scratch).replace("/", "\\")
        self.assertEqual(lines.get("cmdline"), f'"{folder}\\!GAME_data\\bin\\Game.exe" '
                                               '-name "\u00d8lsen \\"M\\"" -level "\u0434\u0432\u0430 3"')
        self.assertEqual(lines.get("cwd"), f"{folder}\\!GAME_data\\bin")
        self.assertEqual(lines.get("data"), "1", "the game did not find its data beside it")


class SameLauncherFromAnyBuildFolder(PackagingCase):
    """A player can check a published launcher against a build of his own:
    a second folder at another path, built later, gives the same bytes."""

    def test_same_launcher_from_any_build_folder(self):
        elsewhere = BUILD.parent / f"{BUILD.name}-elsewhere" / "nested"
        archive = game_archive(self.cases / "again")
        # The two of a pair are built one after the other, so that a time
        # written in would differ; builds of different pairs run side by
        # side. The demo in BUILD is the group's first build.
        demo, packagers = [self.built()], []
        rounds = [[(demo, elsewhere, "", "Release")], [(packagers, BUILD, archive, "Release")],
                  [(packagers, elsewhere, archive, "Release")]]
        build_rounds(self, rounds)
        expect_same_launchers(self, [("demo", (BUILD, elsewhere), demo),
                                     ("packager's archive", (BUILD, elsewhere), packagers)])
        game = [(BUILD / "vant.exe").read_bytes(), (elsewhere / "vant.exe").read_bytes()]
        self.assertEqual(coff_time_stamp(game[0]), 0, "the link time is in the stand-in's PE header")
        self.assertTrue(game[0] == game[1], f"the stand-in games differ from byte {first_difference(*game)} on")
        self.assertEqual((BUILD / "payload" / "demo.zip").read_bytes(),
                         (elsewhere / "payload" / "demo.zip").read_bytes())


class SameDebugInformationFromAnyBuildFolder(PackagingCase):
    """A build with debug information, which keeps its symbols, shows every
    path that the compiler or the tools would write in: none, and the same
    bytes from two folders at different depths. Its files are compiled
    together (CMake's unity build), each still under its own path in the
    debug information: no other build's objects serve it, and so it
    compiles in a third of the time."""
    first = None

    def test_same_debug_information_from_any_build_folder(self):
        debug = [BUILD.parent / f"{BUILD.name}-elsewhere" / name for name in ("debug", "debug-info/nested")]
        archive = game_archive(self.cases / "again")
        exes = []
        unity = ["-DCMAKE_UNITY_BUILD=ON"]
        build_rounds(self, [[(exes, debug[0], archive, "RelWithDebInfo", unity)],
                            [(exes, debug[1], archive, "RelWithDebInfo", unity)]])
        expect_same_launchers(self, [("with debug information", debug, exes)])


def game_archive(folder):
    write_tree(folder / "game", {"vant.exe": program(11, 4000), MAP: noise(12, 700)})
    return pack_folder(folder / "game", folder / "game.zip")


def build_rounds(case, rounds):
    """Configures and builds each (launchers, folder, archive, build type[,
    extra cache settings]) of a round side by side, the rounds one after the other, each launcher
    appended to its list."""
    for builds in rounds:
        time.sleep(1.5)   # two links in one second would hide a time stamp
        with concurrent.futures.ThreadPoolExecutor() as pool:
            jobs = [(exes, pool.submit(configured_and_built, case, *build)) for exes, *build in builds]
        for exes, job in jobs:
            exes.append(job.result())


def configured_and_built(case, place, archive, build_type, extra=()):
    r = case.configure(zip=archive, folder=place, build_type=build_type, extra=extra)
    case.assertEqual(r.returncode, 0, r.stdout)
    return case.built(folder=place)


def expect_same_launchers(case, pairs):
    """Each (label, its two folders, its two launchers): the same bytes, no
    link time, and neither the source's path nor either folder's written in,
    whole or from the source tree on: the source's map would leave the
    rest of a folder below it, and the compiler cache can hand the second
    folder the first one's objects."""
    for label, places, exes in pairs:
        with case.subTest(label):
            first, second = exes
            case.assertEqual(coff_time_stamp(first), 0, "the link time is in the PE header")
            case.assertTrue(first == second, f"the launchers differ from byte "
                            f"{first_difference(first, second)} on ({len(first)} and {len(second)} bytes)")
            paths = [SOURCE, *places, *(os.path.relpath(place, SOURCE) for place in places)]
            for exe in exes:
                for path in paths:
                    case.assertFalse(os.fsencode(str(path)) in exe, f"{path} is written in the launcher")


class PackageScript(PackagingCase):
    """scripts/package, which configures and builds in a folder of its own."""
    first = None

    def test_one_command_packages_a_game_with_the_settings_given_and_no_others(self):
        game = self.cases / "package" / "Minesweeper"
        # A game whose program has an icon of its own, which its launcher takes.
        image = bitmap(32, 5)
        own_icon = {3: [(1, image)], 14: [(1, group((32, 1, len(image))))]}
        write_tree(game, {"WineMine.exe": icon_program(own_icon), "levels/easy.map": b"easy\n", "Thumbs.db": b"t"})
        out = self.cases / "package" / "build"
        env = dict(os.environ, LAUNCHER_PACKAGE_DIR=str(out))

        def package(*settings, package_dir=out, game=game):
            return subprocess.run([SOURCE / "scripts" / "package", game, *settings],
                                  env=dict(env, LAUNCHER_PACKAGE_DIR=str(package_dir)),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        def left():
            """What an earlier run could have left: launchers and archives (CMake's own aside)."""
            return sorted(p.relative_to(out).as_posix() for p in out.rglob("*")
                          if p.suffix in (".exe", ".zip") and "CMakeFiles" not in p.parts)

        runs = [
            (["-DLAUNCHER_GAME_EXE=./winemine.exe", "-DLAUNCHER_EPISODE_MAP=./levels/easy.map",
              "-DLAUNCHER_TAG=MINE", "-DLAUNCHER_OUTPUT_NAME=Minesweeper", "-DLAUNCHER_VERSION=1.2.3.4"],
             "Minesweeper.exe"),
            # A second run keeps nothing of the first: the map, the tag and
            # the executable must be given again, the name is the game's,
            # and the first launcher is gone.
            (["-DLAUNCHER_GAME_EXE=./WineMine.exe", "-DLAUNCHER_EPISODE_MAP=./levels/easy.map",
              "-DLAUNCHER_TAG=MINE"], "Minesweeper.exe"),
        ]
        for run, (settings, exe_name) in enumerate(runs):
            with self.subTest(run=run):
                r = package(*settings)
                self.assertEqual(r.returncode, 0, r.stdout)
                exe = out / exe_name
                self.assertIn(f"{digest(exe.read_bytes())}  {exe}", r.stdout)
                self.assertIn("-- LAUNCHER_GAME_DIR: 1 file left out", r.stdout)
                self.assertEqual("1.2.3.4".encode("utf-16-le") in exe.read_bytes(), run == 0)
                self.assertEqual(left(), [exe_name, "payload/game.zip"])
                # The game's defaults, said: its folder, its icon, its name
                # on the loading window.
                self.assertIn("-- LAUNCHER_GAME_WORKDIR: game", r.stdout)
                self.assertIn("-- LAUNCHER_ICON: the game's own, from ./", r.stdout)
                self.assertEqual(game_icon.icon_of(exe.read_bytes()), ico((32, image)))
                self.assertIn('"Minesweeper",  // window_title',
                              (out / "launcher_settings" / "settings.cpp").read_text())
                self.assertEqual("-- LAUNCHER_OUTPUT_NAME: Minesweeper, the game's name" in r.stdout, run == 1)
        # A failed run leaves no launcher either.
        r = package("-DLAUNCHER_TAG=MINE")
        self.assertRefused(r, "LAUNCHER_GAME_EXE")
        self.assertEqual(left(), [])

        # Only a folder that the script made is emptied, and never with the game in it.
        mine = self.cases / "package" / "mine"
        write_tree(mine, {"keep.txt": b"mine"})
        inside = out / "Minesweeper"
        shutil.copytree(game, inside)
        refused = [
            ("another folder", dict(package_dir=mine), f"package: {mine} holds files that scripts/package did not make"),
            ("the game in it", dict(game=inside), f"package: the game {inside} lies inside {out}"),
        ]
        for label, where, message in refused:
            with self.subTest(label):
                r = package(*runs[1][0], **where)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stdout)
        self.assertEqual((mine / "keep.txt").read_bytes(), b"mine")
        self.assertEqual(folder_files(inside), folder_files(game))

    def test_the_packaging_docs_examples_build_as_written(self):
        """The examples of a packager's build in docs/packaging.md, run as
        written but for the paths they leave to the reader: each builds its
        launcher, and the one that shows what the configure says gets it
        said. The signing example runs without its time-stamping server,
        which no test reaches."""
        blocks = re.findall(r"```sh\n(.*?)```", (SOURCE / "docs" / "packaging.md").read_text(), re.S)
        image = bitmap(32, 6)
        program = icon_program({3: [(1, image)], 14: [(1, group((32, 1, len(image))))]})

        package = next(b for b in blocks if b.startswith("scripts/package /path/to/Minesweeper"))
        game = self.cases / "readme" / "Minesweeper"
        write_tree(game, {"WineMine.exe": program})
        out = self.cases / "readme" / "package"
        command = " ".join(line for line in package.replace("\\\n", " ").splitlines() if not line.startswith("#"))
        r = subprocess.run(["bash", "-c", command.replace("/path/to/Minesweeper", shlex.quote(str(game)))],
                           cwd=SOURCE, env=dict(os.environ, LAUNCHER_PACKAGE_DIR=str(out)),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        for said in re.findall(r"^# (-- .*?)(?:, \.\.\.)?$", package, re.M):
            self.assertIn(said, r.stdout)
        self.assertIn(f"package: {out / 'Minesweeper.exe'}", r.stdout)

        signing = next(b for b in blocks if "LAUNCHER_SIGN_PKCS12=/path/to/codesign.p12" in b)
        signer = Signing(self.cases / "readme" / "signer")
        archive = self.cases / "readme" / "game.zip"
        my_game = self.cases / "readme" / "MyGame"
        write_tree(my_game, {"MyGame.exe": program})
        pack_folder(my_game, archive)
        places = {"/path/to/game.zip": str(archive), "/path/to/codesign.p12": str(signer.pkcs12)}
        settings = [f"-D{name}={places.get(value, value)}"
                    for name, value in re.findall(r"-D(\w+)=(\S*)", signing) if name != "LAUNCHER_SIGN_TIMESTAMP_URL"]
        folder = self.cases / "readme" / "signed"
        shutil.rmtree(folder, ignore_errors=True)
        r = subprocess.run([CMAKE, "-S", SOURCE, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}", *CONFIGURE, *GENERATOR, *settings],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        exe = self.built("MyGame", folder, env=dict(os.environ, LAUNCHER_SIGN_PASSWORD=signer.password))
        self.assertIn(b"Launcher test signer", exe, "the example's launcher is not signed")

    def test_the_script_says_how_it_is_used_and_names_what_it_does_not_take(self):
        game = self.cases / "package" / "Minesweeper"
        cases = [
            (["--help"], 0, "Builds a launcher around a game in one step"),
            (["-h"], 0, "Builds a launcher around a game in one step"),
            ([str(game), "--help"], 0, "Builds a launcher around a game in one step"),
            (["--tag", "MINE", str(game)], 2, '"--tag" is not an option of scripts/package'),
            ([str(game), "-D", "LAUNCHER_TAG=MINE"], 2, '"-D" gives no value: write each setting as one argument'),
            ([str(game), "LAUNCHER_TAG=MINE"], 2, '"LAUNCHER_TAG=MINE" is not a setting'),
            ([], 2, "no game folder or archive given"),
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                r = subprocess.run([SOURCE / "scripts" / "package", *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertIn(said, r.stdout)


GROUPS = [SettingRefusals, AcceptedSettings, SettingChecksInCMake, GivenArchive, SignedLauncher, GameFolderChanges,
          GameFolderContents, SameLauncherFromAnyBuildFolder, SameDebugInformationFromAnyBuildFolder, PackageScript]


def main():
    global SOURCE, BUILD, CMAKE, WINE_PREFIX
    ap = argparse.ArgumentParser(allow_abbrev=False, add_help=False)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--source", type=Path, default=SOURCE)
    ap.add_argument("--build", type=Path)
    ap.add_argument("--cmake", default=CMAKE)
    ap.add_argument("--generator")
    ap.add_argument("--wine-prefix", type=Path)
    ap.add_argument("-D", action="append", default=[], dest="cache")
    args, rest = ap.parse_known_args()
    if args.list:
        print("\n".join(group.__name__ for group in GROUPS))
        return
    SOURCE = args.source.resolve()
    BUILD = (args.build or SOURCE / "build" / "packaging-test").resolve()
    CMAKE = args.cmake
    WINE_PREFIX = args.wine_prefix and args.wine_prefix.resolve()
    CONFIGURE.extend(f"-D{d}" for d in args.cache)
    if not any(d.startswith("CMAKE_TOOLCHAIN_FILE=") for d in args.cache):
        CONFIGURE.append(f"-DCMAKE_TOOLCHAIN_FILE={SOURCE / 'cmake' / 'mingw-w64-x86_64.cmake'}")
    # A build folder keeps the generator it was first made with.
    if args.generator:
        GENERATOR.extend(["-G", args.generator])
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
