#!/usr/bin/env python3
"""The packager's settings, end to end: the launcher is built with them in
a build folder of the test's own, and the .exe must carry exactly the
archive and the icon that were asked for.

  test_packaging.py [--source DIR] [--build DIR] [--cmake CMAKE]
                    [--generator NAME] [-D VAR=VALUE ...] [unittest options]

The build folder is configured and built once; every case then configures
it again with all its settings spelt out, so the cases hold in any order
and only the payload's code and the link run again.  Folders under
<build>-elsewhere are built only to compare bytes with.  Signing uses a
self-signed certificate made for the run; the signed launcher's first start
under Wine needs an X display (scripts/test has one) and is skipped
without.  What the cases make is left under <build>/cases for a look after
a failure.
"""

import argparse
import hashlib
import os
import random
import re
import secrets
import shutil
import struct
import subprocess
import sys
import time
import threading
import unittest
import zipfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True

MAP = "worlds/Quillmarsh/Quillmarsh.map"
ICON_SIZE = 32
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
# What one launcher can carry: a ZIP without ZIP64 records, inside one
# Windows program beside the launcher's own 1 MiB.
MAX_ENTRIES = 65534
MAX_ARCHIVE = 2 * 1024 ** 3 - 2 * 1024 ** 2
# The bytes of the program and the map beside the one big file of a game at the size limit.
GAME_AND_MAP = 515

# Filled in from the command line before the tests run.
SOURCE = Path(__file__).resolve().parents[2]
BUILD = SOURCE / "build" / "packaging-test"
CMAKE = "cmake"
CONFIGURE = []
GENERATOR = []


def noise(seed, size, head=b""):
    return head + random.Random(seed).randbytes(size - len(head))


def program(seed, size=4096, machine=0x8664, characteristics=0x0022, magic=0x20B, subsystem=2):
    """Noise behind what makes a file a Windows program to the configure:
    "MZ", the offset of the PE header, its signature, machine and image
    characteristics, the optional header's magic and the subsystem; a
    64-bit GUI program unless told otherwise."""
    image = bytearray(noise(seed, size))
    pe = 0x80
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, pe)
    image[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<H", image, pe + 4, machine)
    struct.pack_into("<H", image, pe + 22, characteristics)
    struct.pack_into("<H", image, pe + 24, magic)
    struct.pack_into("<H", image, pe + 24 + 68, subsystem)
    return bytes(image)


def make_icon(path, seed):
    """A valid one-image .ico, 32 x 32 at 32 bits per pixel, of opaque noise."""
    rng = random.Random(seed)
    pixels = b"".join(bytes((rng.randrange(256), rng.randrange(256), rng.randrange(256), 255))
                      for _ in range(ICON_SIZE * ICON_SIZE))
    mask = bytes(ICON_SIZE * ICON_SIZE // 8)
    # The height counts the colour image and the mask stacked, as .ico has it.
    header = struct.pack("<IiiHHIIiiII", 40, ICON_SIZE, 2 * ICON_SIZE, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    path.write_bytes(struct.pack("<HHH", 0, 1, 1)
                     + struct.pack("<BBBBHHII", ICON_SIZE, ICON_SIZE, 0, 0, 1, 32, len(image), 22)
                     + image)
    return path


def png(width, height):
    """The start of a PNG image: its signature and header chunk."""
    header = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + header
            + struct.pack(">I", zlib.crc32(header)) + bytes(64))


def icon_file(*images, kind=1):
    """An .ico file of these images, in order."""
    data = struct.pack("<HHH", 0, kind, len(images))
    offset = 6 + 16 * len(images)
    for image in images:
        data += struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return data + b"".join(images)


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


def write_tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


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


class PackagingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = BUILD / "cases"
        shutil.rmtree(cls.cases, ignore_errors=True)
        cls.cases.mkdir(parents=True)
        cls.default_icon = SOURCE / "res" / "launcher.ico"
        cls.default_pixels = icon_pixels(cls.default_icon.read_bytes())
        r = cls.configure()
        if r.returncode:
            raise AssertionError(f"first configure failed:\n{r.stdout}")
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
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8")
        return subprocess.run([CMAKE, "--build", folder or BUILD, "--target", "launcher", "--parallel", jobs],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)

    def configured(self, **settings):
        r = self.configure(**settings)
        self.assertEqual(r.returncode, 0, r.stdout)

    def first_start(self, scratch, arguments=(), **game_env):
        """Run the built launcher under Wine in the new, empty folder scratch
        with its arguments; return what the game recorded there."""
        shutil.rmtree(scratch, ignore_errors=True)
        scratch.mkdir(parents=True)
        shutil.copy(BUILD / "launcher.exe", scratch)
        prefix = BUILD / "wine"
        shutil.rmtree(prefix, ignore_errors=True)
        record = scratch / "record.txt"
        wine_run = [SOURCE / "scripts" / "wine-run", prefix]
        # Wine's server outlives the run and holds on to its output: a file,
        # not a pipe, takes what the run says. A message box would keep it
        # waiting: a first start takes seconds.
        log_file = scratch.with_name(scratch.name + ".log")
        with open(log_file, "w") as log:
            try:
                r = subprocess.run([*wine_run, "launcher.exe", *arguments], cwd=scratch, stdout=log, stderr=log,
                                   timeout=120,
                                   env=dict(os.environ, VANT_EXIT="1", VANT_RECORD=f"Z:{record}", **game_env))
            finally:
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

    def assertEmbeds(self, exe, archive):
        """The archive is in the .exe once, whole, inside .rdata, and the size
        the code was built with is its size."""
        at = exe.find(archive)
        self.assertGreaterEqual(at, 0, "archive not found in the .exe")
        self.assertEqual(exe.find(archive, at + 1), -1, "archive found twice in the .exe")
        rdata = sections(exe).get(".rdata")
        self.assertIsNotNone(rdata, "no .rdata section")
        start, size = rdata
        self.assertTrue(start <= at and at + len(archive) <= start + size,
                        f"archive at {at}+{len(archive)}, .rdata at {start}+{size}")
        header = (BUILD / "launcher_payload" / "payload_size.h").read_text()
        self.assertIn(f"PAYLOAD_SIZE = {len(archive)};", header)

    def assertIcon(self, exe, pixels):
        self.assertEqual(exe.count(pixels), 1, "icon pixels not in the .exe once")
        if pixels != self.default_pixels:
            self.assertNotIn(self.default_pixels, exe)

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
        for label, change in steps:
            with self.subTest(label):
                change()
                exe = self.built()
                archive = zip_path.read_bytes()
                self.assertTrue(archive != previous, "game.zip was not packed again")
                self.assertEmbeds(exe, archive)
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

    def test_demo_payload_by_default(self):
        self.configured()
        exe = self.built()
        self.assertEmbeds(exe, (BUILD / "payload" / "demo.zip").read_bytes())
        self.assertIcon(exe, self.default_pixels)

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
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertFalse(exe.exists())
                for text in expected:
                    self.assertIn(text, r.stdout)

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

    def test_version_must_be_four_numbers_to_65535(self):
        cases = [
            ("1.0.0", False), ("1.0.0.0.0", False), ("1.0.0.65536", False), ("1.0.x.0", False),
            ("1,0,0,0", False), ("-1.0.0.0", False), ("1.0.0.0x", False), ("99999999999999999999.0.0.0", False),
            ("65535.0.0.65535", True), ("1.02.0.0", True),
        ]
        for version, valid in cases:
            with self.subTest(version):
                r = self.configure(texts={"LAUNCHER_VERSION": version})
                if valid:
                    self.assertEqual(r.returncode, 0, r.stdout)
                else:
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn("LAUNCHER_VERSION must be four numbers from 0 to 65535", r.stdout)

    def small_game(self):
        """A game whose executable has a name of its own, in its own case."""
        game = self.cases / "settings" / "game"
        shutil.rmtree(game, ignore_errors=True)
        write_tree(game, {"WineMine.exe": program(9, 3000), "readme.txt": b"read me",
                          MAP: noise(10, 500)})
        return game

    def games_over_the_limits(self):
        """A game of MAX_ENTRIES + 1 entries (empty files and the folders
        holding them, as packed) and one whose files come to one byte over
        the size limit (a sparse file)."""
        root = self.cases / "settings"
        crowded = root / "crowded"
        shutil.rmtree(crowded, ignore_errors=True)
        write_tree(crowded, {"vant.exe": program(0, 512), MAP: b"map"})
        files = crowded / "many" / "files"
        files.mkdir(parents=True)
        # vant.exe, worlds/, worlds/Quillmarsh/, the map, many/, many/files/
        for i in range(MAX_ENTRIES + 1 - 6):
            (files / f"{i}.dat").touch()
        huge = root / "huge"
        shutil.rmtree(huge, ignore_errors=True)
        write_tree(huge, {"vant.exe": program(0, GAME_AND_MAP - len(b"map")), MAP: b"map"})
        with open(huge / "assets.pak", "wb") as f:
            f.truncate(MAX_ARCHIVE + 1 - GAME_AND_MAP)
        return crowded, huge

    def test_settings_are_checked_before_anything_compiles(self):
        game = self.small_game()
        crowded, huge = self.games_over_the_limits()
        archive = pack_folder(game, self.cases / "settings" / "game.zip")
        no_map = write_raw_archive(self.cases / "settings" / "no map.zip",
                                   [("vant.exe", b"MZ", 8), ("worlds/Quillmarsh/other.map", b"m", 8)])
        sparse_zip = self.cases / "settings" / "huge.zip"
        with open(sparse_zip, "wb") as f:
            f.truncate(MAX_ARCHIVE + 1)
        nowhere = self.cases / "settings" / "nowhere"
        own_names = self.cases / "settings" / "own names"
        shutil.rmtree(own_names, ignore_errors=True)
        write_tree(own_names, {"vant.exe": program(0, 512), MAP: b"m", "saves/~qmsh_Record": b"x"})
        refused = [
            ("missing folder", dict(game_dir=nowhere), ["LAUNCHER_GAME_DIR", "no such folder"]),
            ("a file as the folder", dict(game_dir=archive),
             ["LAUNCHER_GAME_DIR", "is not a folder"]),
            ("missing archive", dict(zip=nowhere.with_suffix(".zip")),
             ["LAUNCHER_PAYLOAD_ZIP", "no such file"]),
            ("a folder as the archive", dict(zip=game), ["LAUNCHER_PAYLOAD_ZIP", "is not a file"]),
            ("missing executable", dict(game_dir=game),
             ['LAUNCHER_GAME_EXE "./vant.exe" is not in', 'nearest names found: "WineMine.exe"']),
            ("missing executable in an archive", dict(zip=archive),
             ['LAUNCHER_GAME_EXE "./vant.exe" is not in', 'nearest names found: "WineMine.exe"']),
            ("missing map", dict(game_dir=game, game_exe="./winemine.exe",
                                 map="./worlds/Quillmarsh/Quilmarsh.map"),
             ['LAUNCHER_EPISODE_MAP "./worlds/Quillmarsh/Quilmarsh.map"', f'"{MAP}"']),
            ("missing map in an archive", dict(zip=no_map),
             [f'LAUNCHER_EPISODE_MAP "./{MAP}"', '"worlds/Quillmarsh/other.map"']),
            ("executable is a folder", dict(game_dir=game, game_exe="./worlds"),
             ['LAUNCHER_GAME_EXE "./worlds" is a folder']),
            ("too many entries", dict(game_dir=crowded),
             ["LAUNCHER_GAME_DIR", f"{MAX_ENTRIES + 1} entries", "fewer files"]),
            ("too big a folder", dict(game_dir=huge),
             ["LAUNCHER_GAME_DIR", f"{MAX_ARCHIVE + 1} bytes, more than the {MAX_ARCHIVE} bytes",
              "fewer or smaller files"]),
            ("too big an archive", dict(zip=sparse_zip),
             ["LAUNCHER_PAYLOAD_ZIP", f"{MAX_ARCHIVE + 1} bytes, more than the {MAX_ARCHIVE} bytes",
              "fewer or smaller files"]),
            ("a name the launcher keeps", dict(game_dir=own_names, tag="QMSH"),
             ['"saves/~qmsh_Record"', 'begins with "~QMSH_"', "install record"]),
        ]
        for label, settings, expected in refused:
            with self.subTest(label):
                r = self.configure(**settings)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                # CMake wraps the message's lines.
                flat = " ".join(r.stdout.split())
                self.assertIn("CMake Error", flat)
                for text in expected:
                    self.assertIn(text, flat)

        # One file less, one byte less: at the limits.
        next((crowded / "many" / "files").iterdir()).unlink()
        os.truncate(huge / "assets.pak", MAX_ARCHIVE - GAME_AND_MAP)
        for label, folder in (("entries", crowded), ("size", huge)):
            with self.subTest(f"at the limit of {label}"):
                self.configured(game_dir=folder)

    def test_executable_named_in_another_case_is_carried(self):
        game = self.small_game()
        self.configured(game_dir=game, game_exe="./winemine.exe")
        exe = self.built()
        self.assertEmbeds(exe, (BUILD / "payload" / "game.zip").read_bytes())

    def game_in_bin(self, game_exe=program(20)):
        """A game that takes no map, in bin/ with its data below it."""
        game = self.cases / "game start" / "game"
        shutil.rmtree(game, ignore_errors=True)
        write_tree(game, {"bin/Game.exe": game_exe, "bin/data/config.ini": b"[video]\n", "readme.txt": b"r"})
        return game

    def test_game_start_settings_are_checked_before_anything_compiles(self):
        game = self.game_in_bin()
        archive = pack_folder(game, self.cases / "game start" / "game.zip")
        start = dict(game_dir=game, game_exe="./bin/Game.exe", map="")
        refused = [
            ("a folder without ./", dict(LAUNCHER_GAME_WORKDIR="bin"),
             ['LAUNCHER_GAME_WORKDIR must be launcher', 'like ./bin', 'not "bin"']),
            ("a folder above the install directory", dict(LAUNCHER_GAME_WORKDIR="./../saves"),
             ["LAUNCHER_GAME_WORKDIR must be launcher", 'not "./../saves"']),
            ("a drive", dict(LAUNCHER_GAME_WORKDIR="C:/Games"), ['not "C:/Games"']),
            ("a backslash", dict(LAUNCHER_GAME_WORKDIR="./bin\\data"), ['not "./bin\\data"']),
            ("a folder the game lacks", dict(LAUNCHER_GAME_WORKDIR="./bin/date"),
             ['LAUNCHER_GAME_WORKDIR "./bin/date" is not a folder in', 'nearest folders found: "bin/data"']),
            ("a folder the archive lacks", dict(LAUNCHER_GAME_WORKDIR="./data", zip=archive, game_dir=""),
             ['LAUNCHER_GAME_WORKDIR "./data" is not a folder in the archive', '"bin/data"']),
            ("a file", dict(LAUNCHER_GAME_WORKDIR="./readme.txt"),
             ['LAUNCHER_GAME_WORKDIR "./readme.txt" is a file in']),
            ("an open quote", dict(LAUNCHER_GAME_ARGS='-name "Marsh'),
             ['LAUNCHER_GAME_ARGS leaves a quote open: -name "Marsh']),
            ("a closing quote escaped", dict(LAUNCHER_GAME_ARGS='-saves "C:\\Saves\\"'),
             ["LAUNCHER_GAME_ARGS leaves a quote open", "a backslash right before a quote escapes it"]),
            ("a line break", dict(LAUNCHER_GAME_ARGS="-windowed\n-lang de"),
             ["LAUNCHER_GAME_ARGS holds a control character"]),
            ("text not in UTF-8", dict(LAUNCHER_GAME_ARGS="-name caf\udce9"), ["LAUNCHER_GAME_ARGS is not UTF-8"]),
            ("neither on nor off", dict(LAUNCHER_PASS_ARGS="sometimes"),
             ['LAUNCHER_PASS_ARGS must be ON or OFF, not "sometimes"']),
        ]
        for label, changes, expected in refused:
            with self.subTest(label):
                r = self.configure_game_start(start, changes)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                flat = " ".join(r.stdout.split())
                self.assertIn("CMake Error", flat)
                for text in expected:
                    self.assertIn(text, flat)
        accepted = [
            ("no map in the game", {}),
            ("the folder in another case", dict(LAUNCHER_GAME_WORKDIR="./BIN/Data/")),
            ("the folder in the archive", dict(LAUNCHER_GAME_WORKDIR="./bin", zip=archive, game_dir="")),
            ("quotes closed, escaped ones and a backslash before the last",
             dict(LAUNCHER_GAME_ARGS='-name "a \\"b\\"" -saves "C:\\Saves\\\\"', LAUNCHER_PASS_ARGS="on")),
        ]
        for label, changes in accepted:
            with self.subTest(label):
                r = self.configure_game_start(start, changes)
                self.assertEqual(r.returncode, 0, r.stdout)

    def configure_game_start(self, start, changes):
        """Configure with the game-start settings in `changes` over their
        defaults, the other keys of both as configure()'s arguments."""
        settings = {**GAME_START_DEFAULTS, **{k: v for k, v in changes.items() if k.startswith("LAUNCHER_")}}
        given = {**start, **{k: v for k, v in changes.items() if not k.startswith("LAUNCHER_")}}
        return self.configure(**given, extra=[f"-D{k}={v}" for k, v in settings.items()])

    def test_game_start_settings_reach_the_game_under_wine(self):
        """The packager's launcher, built from the cache settings, starts a
        game without a map in its own folder with the packager's arguments
        and then the player's, its executable named as Windows names
        programs."""
        if not os.environ.get("DISPLAY"):
            self.skipTest("no X display for Wine: run the tests through scripts/test")
        game = self.game_in_bin((BUILD / "vant.exe").read_bytes())
        settings = {"LAUNCHER_GAME_WORKDIR": "game", "LAUNCHER_GAME_ARGS": '-name "\u00d8lsen \\"M\\""',
                    "LAUNCHER_PASS_ARGS": "ON"}
        r = self.configure(game_dir=game, game_exe="./bin/Game.exe", map="",
                           extra=[f"-D{k}={v}" for k, v in settings.items()])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.built()
        scratch = self.cases / "game start" / "first start"
        record = self.first_start(scratch, ["-level", "\u0434\u0432\u0430 3"], VANT_DATA="data\\config.ini")
        lines = dict(line.split(" ", 1) for line in record.splitlines() if " " in line)
        folder = "Z:" + str(scratch).replace("/", "\\")
        self.assertEqual(lines.get("cmdline"), f'"{folder}\\!GAME_data\\bin\\Game.exe" '
                                               '-name "\u00d8lsen \\"M\\"" -level "\u0434\u0432\u0430 3"')
        self.assertEqual(lines.get("cwd"), f"{folder}\\!GAME_data\\bin")
        self.assertEqual(lines.get("data"), "1", "the game did not find its data beside it")

    def test_same_launcher_from_any_build_folder(self):
        """A player can check a published launcher against a build of his own:
        a second folder at another path, built later, gives the same bytes.
        A build with debug information, which keeps its symbols, shows every
        path that the compiler or the tools would write in."""
        elsewhere = BUILD.parent / f"{BUILD.name}-elsewhere" / "nested"
        debug = [BUILD.parent / f"{BUILD.name}-elsewhere" / name for name in ("debug", "debug-info/nested")]
        folder = self.cases / "again"
        write_tree(folder / "game", {"vant.exe": program(11, 4000), MAP: noise(12, 700)})
        archive = pack_folder(folder / "game", folder / "game.zip")
        cases = [
            ("demo", "", "Release", (BUILD, elsewhere)),
            ("packager's archive", archive, "Release", (BUILD, elsewhere)),
            ("with debug information", archive, "RelWithDebInfo", debug),
        ]
        for label, given, build_type, places in cases:
            with self.subTest(label):
                exes = []
                for place in places:
                    r = self.configure(zip=given, folder=place, build_type=build_type)
                    self.assertEqual(r.returncode, 0, r.stdout)
                    exes.append(self.built(folder=place))
                    # Two links in one second would hide a time stamp.
                    time.sleep(1.5)
                first, second = exes
                self.assertEqual(coff_time_stamp(first), 0, "the link time is in the PE header")
                self.assertTrue(first == second, f"the launchers differ from byte "
                                f"{first_difference(first, second)} on ({len(first)} and {len(second)} bytes)")
                for place, exe in zip(places, exes):
                    self.assertNotIn(os.fsencode(place), exe)
                    self.assertNotIn(os.fsencode(SOURCE), exe)
        game = [(BUILD / "vant.exe").read_bytes(), (elsewhere / "vant.exe").read_bytes()]
        self.assertEqual(coff_time_stamp(game[0]), 0, "the link time is in the stand-in's PE header")
        self.assertTrue(game[0] == game[1], f"the stand-in games differ from byte {first_difference(*game)} on")
        self.assertEqual((BUILD / "payload" / "demo.zip").read_bytes(),
                         (elsewhere / "payload" / "demo.zip").read_bytes())

    def test_signed_launcher_verifies_and_keeps_its_archive(self):
        sign = Signing(self.cases / "sign")
        self.configured()
        unsigned = self.built()
        env = dict(os.environ, LAUNCHER_SIGN_PASSWORD=sign.password)
        # Given at configure time as well: nothing may keep it from there either.
        r = self.configure(sign=sign.pkcs12, env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        exe = self.built(env=env)
        r = subprocess.run(["osslsigncode", "verify", "-in", BUILD / "launcher.exe", "-CAfile", sign.cert],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Signature verification: ok", r.stdout)
        self.assertEmbeds(exe, (BUILD / "payload" / "demo.zip").read_bytes())
        # The signature is only added: taken off, it leaves the launcher as linked.
        stripped = self.cases / "sign" / "signature removed.exe"
        stripped.unlink(missing_ok=True)
        subprocess.run(["osslsigncode", "remove-signature", "-in", BUILD / "launcher.exe", "-out", stripped],
                       check=True, stdout=subprocess.DEVNULL)
        self.assertTrue(stripped.read_bytes() == unsigned, "signing changed the launcher's own bytes")
        holding = [p for p in BUILD.rglob("*")
                   if p.is_file() and not p.is_symlink() and sign.password.encode() in p.read_bytes()]
        self.assertEqual(holding, [], "the password is written down in the build folder")

    def test_signed_launcher_installs_the_game_under_wine(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no X display for Wine: run the tests through scripts/test")
        sign = Signing(self.cases / "sign")
        env = dict(os.environ, LAUNCHER_SIGN_PASSWORD=sign.password)
        self.configured(sign=sign.pkcs12)
        self.built(env=env)
        scratch = self.cases / "first start"
        record = self.first_start(scratch)
        self.assertEqual((scratch / "!QMSH_data" / "vant.exe").read_bytes(),
                         zipfile.ZipFile(BUILD / "payload" / "demo.zip").read("vant.exe"))
        self.assertIn("map 1", record, "the game was not started on its map")

    def test_password_given_to_cmake_is_refused_and_forgotten(self):
        password = "pw-" + secrets.token_hex(12)
        r = self.configure(extra=[f"-DLAUNCHER_SIGN_PASSWORD={password}"])
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("LAUNCHER_SIGN_PASSWORD is read from the environment of the build", r.stdout)
        self.assertFalse(password in (BUILD / "CMakeCache.txt").read_text(), "the password is in the cache")

    def test_failed_signing_fails_the_build_and_leaves_no_launcher(self):
        sign = Signing(self.cases / "sign")
        cases = [
            ("wrong password", "not-" + sign.password, "", "Wrong password?"),
            ("no password", None, "", "LAUNCHER_SIGN_PASSWORD is not set"),
            ("time-stamping server unreachable", sign.password, "http://127.0.0.1:9/",
             "timestamping failed"),
        ]
        for label, password, timestamp, expected in cases:
            with self.subTest(label):
                env = dict(os.environ)
                env.pop("LAUNCHER_SIGN_PASSWORD", None)
                if password is not None:
                    env["LAUNCHER_SIGN_PASSWORD"] = password
                r = self.configure(sign=sign.pkcs12, timestamp=timestamp)
                self.assertEqual(r.returncode, 0, r.stdout)
                exe = BUILD / "launcher.exe"
                exe.unlink(missing_ok=True)
                r = self.build(env=env)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(expected, r.stdout)
                self.assertIn("was not signed and is deleted", r.stdout)
                self.assertEqual(sorted(p.name for p in BUILD.glob("launcher.exe*")), [])

    def test_one_command_packages_a_game_with_the_settings_given_and_no_others(self):
        game = self.cases / "package" / "Minesweeper"
        write_tree(game, {"WineMine.exe": program(9, 4000), "levels/easy.map": b"easy\n", "Thumbs.db": b"t"})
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
            # the executable must be given again, the name is the default,
            # and the first launcher is gone.
            (["-DLAUNCHER_GAME_EXE=./WineMine.exe", "-DLAUNCHER_EPISODE_MAP=./levels/easy.map",
              "-DLAUNCHER_TAG=MINE"], "launcher.exe"),
        ]
        for settings, exe_name in runs:
            with self.subTest(exe_name):
                r = package(*settings)
                self.assertEqual(r.returncode, 0, r.stdout)
                exe = out / exe_name
                self.assertIn(f"{digest(exe.read_bytes())}  {exe}", r.stdout)
                self.assertIn("-- LAUNCHER_GAME_DIR: 1 file left out", r.stdout)
                self.assertEqual("1.2.3.4".encode("utf-16-le") in exe.read_bytes(),
                                 exe_name == "Minesweeper.exe")
                self.assertEqual(left(), [exe_name, "payload/game.zip"])
        # A failed run leaves no launcher either.
        r = package("-DLAUNCHER_TAG=MINE")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("LAUNCHER_GAME_EXE", r.stdout)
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
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn('"game.log" changed while it was packed', r.stdout)
        # Once nothing writes to it, the folder is packed as it is.
        self.built()
        with zipfile.ZipFile(BUILD / "payload" / "game.zip") as z:
            self.assertTrue(z.read("game.log") == (game / "game.log").read_bytes(), "game.log packed otherwise")

    def test_a_setting_that_would_fail_every_player_stops_the_configure(self):
        root = self.cases / "bad settings"
        shutil.rmtree(root, ignore_errors=True)
        game = root / "game"
        programs = {
            "text": b"read me\n" * 20,
            "dos": b"MZ" + bytes(200),
            "arm64": program(21, machine=0xAA64),
            "dll": program(22, characteristics=0x2022),
            "object": program(23, characteristics=0),
            "rom": program(24, magic=0x107),
            "native": program(25, subsystem=1),
            "32-bit console": program(26, machine=0x14C, magic=0x10B, subsystem=3),
        }
        write_tree(game, {MAP: b"map", **{f"bin/{kind}.exe": data for kind, data in programs.items()}})
        archive = pack_folder(game, root / "game.zip")
        bmp_too_big = struct.pack("<IiiHH", 40, 300, 600, 1, 32) + bytes(64)
        icons = {
            "missing": None, "a folder": None,
            "empty": b"", "a PNG": png(32, 32), "a cursor": icon_file(png(32, 32), kind=2),
            "no images": icon_file(),
            "directory cut short": icon_file(png(32, 32))[:6 + 8],
            "image outside": icon_file(png(32, 32))[:-10],
            "neither PNG nor bitmap": icon_file(b"GIF89a" + bytes(60)),
            "PNG of 512": icon_file(png(16, 16), png(512, 512)),
            "bitmap of 300": icon_file(bmp_too_big),
            "over 1 MiB": icon_file(png(256, 256) + bytes(1 << 20)),
            "good": icon_file(png(16, 16), png(256, 256)),
        }
        for label, data in icons.items():
            if data is not None:
                (root / f"{label}.ico").write_bytes(data)
        (root / "a folder.ico").mkdir()
        ico = {label: root / f"{label}.ico" for label in icons}
        space = root / "space.cmake"
        space.write_text('set(LAUNCHER_OUTPUT_NAME "Game " CACHE STRING "" FORCE)\n')
        in_game = dict(game_dir=game, game_exe="./bin/32-bit console.exe")
        refused = [
            ("LAUNCHER_TAG", "no tag with a folder", dict(in_game, tag=""), "is required with LAUNCHER_GAME_DIR"),
            ("LAUNCHER_TAG", "no tag with an archive", dict(in_game, game_dir="", zip=archive, tag=""),
             "is required with LAUNCHER_PAYLOAD_ZIP"),
            ("LAUNCHER_TAG", "A/B", dict(tag="A/B"), "holds '/'"),
            ("LAUNCHER_TAG", "A*B", dict(tag="A*B"), "holds '*'"),
            ("LAUNCHER_TAG", "Ølsen", dict(tag="Ølsen"), "holds 'Ø'"),
            ("LAUNCHER_TAG", "250 characters", dict(tag="x" * 250), "is 250 characters long, more than 16"),
            ("LAUNCHER_TAG", "17 characters", dict(tag="x" * 17), "more than 16"),
            ("LAUNCHER_TAG", "CON", dict(tag="CON"), "is a device name"),
            ("LAUNCHER_TAG", "lpt1", dict(tag="lpt1"), "is a device name"),
            ("LAUNCHER_OUTPUT_NAME", "../Escaped", dict(name="../Escaped"), "holds '/'"),
            ("LAUNCHER_OUTPUT_NAME", "absolute", dict(name=str(root / "Game")), "holds '/'"),
            ("LAUNCHER_OUTPUT_NAME", "a backslash", dict(name="bin\\Game"), "holds '\\'"),
            ("LAUNCHER_OUTPUT_NAME", "Ga:me", dict(name="Ga:me"), "holds ':'"),
            ("LAUNCHER_OUTPUT_NAME", "Ga*me", dict(name="Ga*me"), "holds '*'"),
            ("LAUNCHER_OUTPUT_NAME", "a;b", dict(name="a;b"), "holds ';'"),
            ("LAUNCHER_OUTPUT_NAME", "a tab", dict(name="Ga\tme"), "control character 0x09"),
            ("LAUNCHER_OUTPUT_NAME", "con", dict(name="con"), "is a device name"),
            ("LAUNCHER_OUTPUT_NAME", "Nul.exe", dict(name="Nul.exe"), "is a device name"),
            ("LAUNCHER_OUTPUT_NAME", "Game.", dict(name="Game."), "ends in '.'"),
            # -D drops a space at the end; a cache script keeps it.
            ("LAUNCHER_OUTPUT_NAME", "Game and a space", dict(extra=["-C", space]), "ends in ' '"),
            ("LAUNCHER_OUTPUT_NAME", "empty", dict(name=""), "is empty"),
            ("LAUNCHER_ICON", "missing", dict(icon=ico["missing"]), "is no file"),
            ("LAUNCHER_ICON", "a folder", dict(icon=ico["a folder"]), "is no file"),
            ("LAUNCHER_ICON", "empty", dict(icon=ico["empty"]), "does not begin with an icon's header"),
            ("LAUNCHER_ICON", "a PNG", dict(icon=ico["a PNG"]), "does not begin with an icon's header"),
            ("LAUNCHER_ICON", "a cursor", dict(icon=ico["a cursor"]), "does not begin with an icon's header"),
            ("LAUNCHER_ICON", "no images", dict(icon=ico["no images"]), "does not begin with an icon's header"),
            ("LAUNCHER_ICON", "directory cut short", dict(icon=ico["directory cut short"]),
             "cut short inside its directory of 1 images"),
            ("LAUNCHER_ICON", "image outside", dict(icon=ico["image outside"]), "has image 1 at bytes 22 to"),
            ("LAUNCHER_ICON", "neither", dict(icon=ico["neither PNG nor bitmap"]), "neither a PNG nor a bitmap"),
            ("LAUNCHER_ICON", "PNG of 512", dict(icon=ico["PNG of 512"]), "image 2 of 512 x 512 pixels"),
            ("LAUNCHER_ICON", "bitmap of 300", dict(icon=ico["bitmap of 300"]), "image 1 of 300 x 300 pixels"),
            ("LAUNCHER_ICON", "over 1 MiB", dict(icon=ico["over 1 MiB"]), "more than the 1048576"),
            ("LAUNCHER_GAME_EXE", "a text file", dict(in_game, game_exe="./bin/text.exe"),
             'does not begin with "MZ"'),
            ("LAUNCHER_GAME_EXE", "a text file in an archive",
             dict(zip=archive, game_exe="./bin/text.exe"), 'does not begin with "MZ"'),
            ("LAUNCHER_GAME_EXE", "MS-DOS", dict(in_game, game_exe="./bin/dos.exe"), "no whole PE header"),
            ("LAUNCHER_GAME_EXE", "ARM64", dict(in_game, game_exe="./bin/arm64.exe"),
             "another processor (machine 0xaa64)"),
            ("LAUNCHER_GAME_EXE", "a DLL", dict(in_game, game_exe="./bin/dll.exe"), "library (DLL)"),
            ("LAUNCHER_GAME_EXE", "an object", dict(in_game, game_exe="./bin/object.exe"), "library (DLL)"),
            ("LAUNCHER_GAME_EXE", "a ROM image", dict(in_game, game_exe="./bin/rom.exe"),
             "damaged PE header (optional header magic 0x0107)"),
            ("LAUNCHER_GAME_EXE", "a driver", dict(in_game, game_exe="./bin/native.exe"),
             "no GUI or console program (subsystem 1)"),
        ]
        for setting, label, settings, reason in refused:
            with self.subTest(f"{setting}: {label}"):
                r = self.configure(**settings)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                flat = " ".join(r.stdout.split())   # CMake wraps the message's lines
                self.assertIn("CMake Error", flat)
                self.assertIn(setting, flat)
                self.assertIn(" ".join(reason.split()), flat)

        # (settings, the launcher's file name)
        accepted = [
            (dict(in_game, tag="x" * 16), "launcher.exe"),
            (dict(tag="My-Game_2", name="Game"), "Game.exe"),
            (dict(name="Game.exe"), "Game.exe"),
            (dict(name="Game.EXE"), "Game.EXE"),
            (dict(name="Ølsen's Game"), "Ølsen's Game.exe"),
            (dict(icon=ico["good"]), "launcher.exe"),
            (dict(zip=archive, game_exe="./bin/32-bit console.exe"), "launcher.exe"),
            (dict(in_game, game_exe="./bin/32-BIT console.exe"), "launcher.exe"),
        ]
        for settings, exe_name in accepted:
            with self.subTest(settings=settings):
                self.configured(**settings)
                self.assertEqual((BUILD / "launcher-path.txt").read_text(), f"{BUILD / exe_name}\n")

    def test_a_misspelt_setting_stops_the_configure(self):
        cases = [
            ("-DLAUNCHER_VERSON=2.0.0.0", "LAUNCHER_VERSON", "LAUNCHER_VERSION"),
            ("-Dlauncher_tag=MINE", "launcher_tag", "LAUNCHER_TAG"),
            ("-DLAUNCHER_GAMEDIR=/games/Minesweeper", "LAUNCHER_GAMEDIR", "LAUNCHER_GAME_DIR"),
        ]
        for given, name, nearest in cases:
            with self.subTest(given):
                r = self.configure(extra=[given])
                self.assertNotEqual(r.returncode, 0, r.stdout)
                flat = " ".join(r.stdout.split())
                self.assertIn(f"{name} is not a setting of the launcher (misspelt?); the nearest are {nearest}",
                              flat)
                # Dropped from the cache: the configure with the right name passes.
                self.configured()
        # A setting given with its type is the setting.
        self.configured(extra=["-DLAUNCHER_COMPANY:STRING=Ølsen"])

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
        r = self.configure(game_dir=game, exclude="art/**/*.psd")
        self.assertEqual(r.returncode, 0, r.stdout)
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

        broken = [("dangling", "levels/gone.map", "nowhere.map", 'is a link to "nowhere.map", which does not exist'),
                  ("looping", "levels/loop", "loop", "which leads back to itself"),
                  ("back up", "levels/up", "..", "a folder that holds it")]
        for label, name, target, problem in broken:
            with self.subTest(label):
                os.symlink(target, game / name)
                try:
                    r = self.configure(game_dir=game)
                finally:
                    (game / name).unlink()
                self.assertNotEqual(r.returncode, 0, r.stdout)
                flat = " ".join(r.stdout.split())
                self.assertIn(f'LAUNCHER_GAME_DIR: "{name}" ', flat)
                self.assertIn(problem, flat)

    def test_another_game_starts_from_the_defaults(self):
        """A packager who configured WordPad and then Regedit in one build
        folder gets no WordPad.exe."""
        root = self.cases / "another game"
        shutil.rmtree(root, ignore_errors=True)
        for name in ("wordpad", "regedit"):
            write_tree(root / name, {f"{name}.exe": program(40), MAP: b"map"})
        self.configured(game_dir=root / "wordpad", game_exe="./wordpad.exe", tag="ACCESSORY", name="WordPad",
                        texts={"LAUNCHER_PRODUCT_NAME": "WordPad", "LAUNCHER_VERSION": "6.1.0.0"})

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
        settings = cache()
        self.assertEqual((settings["LAUNCHER_OUTPUT_NAME"], settings["LAUNCHER_PRODUCT_NAME"],
                          settings["LAUNCHER_VERSION"], settings["LAUNCHER_TAG"], settings["LAUNCHER_GAME_EXE"]),
                         ("launcher", "Quillmarsh", "1.0.0.0", "ACCESSORY", "./regedit.exe"))
        # The same game again keeps what the cache holds.
        out = configure("-DLAUNCHER_OUTPUT_NAME=Regedit")
        self.assertNotIn("Another game", out)
        self.assertEqual((cache()["LAUNCHER_OUTPUT_NAME"], cache()["LAUNCHER_GAME_EXE"]), ("Regedit", "./regedit.exe"))

    def test_archive_and_folder_together_are_refused(self):
        folder = self.cases / "both"
        write_tree(folder / "game", {"vant.exe": b"MZ", MAP: b"map"})
        archive = pack_folder(folder / "game", folder / "game.zip")
        r = self.configure(zip=archive, game_dir=folder / "game")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("Give LAUNCHER_PAYLOAD_ZIP or LAUNCHER_GAME_DIR, not both", r.stdout)


def main():
    global SOURCE, BUILD, CMAKE
    ap = argparse.ArgumentParser(allow_abbrev=False, add_help=False)
    ap.add_argument("--source", type=Path, default=SOURCE)
    ap.add_argument("--build", type=Path)
    ap.add_argument("--cmake", default=CMAKE)
    ap.add_argument("--generator")
    ap.add_argument("-D", action="append", default=[], dest="cache")
    args, rest = ap.parse_known_args()
    SOURCE = args.source.resolve()
    BUILD = (args.build or SOURCE / "build" / "packaging-test").resolve()
    CMAKE = args.cmake
    CONFIGURE.extend(f"-D{d}" for d in args.cache)
    if not any(d.startswith("CMAKE_TOOLCHAIN_FILE=") for d in args.cache):
        CONFIGURE.append(f"-DCMAKE_TOOLCHAIN_FILE={SOURCE / 'cmake' / 'mingw-w64-x86_64.cmake'}")
    # A build folder keeps the generator it was first made with.
    if args.generator:
        GENERATOR.extend(["-G", args.generator])
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
