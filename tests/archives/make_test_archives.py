#!/usr/bin/env python3
"""Write the small archives the installation tests unpack.

Each archive shows one behaviour: the kinds of entries, damaged data, a
wrong checksum, names that would leave the install directory. The records
are built here byte by byte, so that an archive can hold what no packer
would write. Every archive carries the game and the map where the launcher
expects them, so that any of them can also be built into a launcher.
The ZIP64 archives (more entries than the end record counts, a file over
4 GiB) are written by Python's zipfile, as other tools write them; of
those only zip64_small carries the game.

    make_test_archives.py --game-exe VANT_EXE [--manifest ZIP]... OUT_DIR
    make_test_archives.py --list        the names of the archives it writes
Beside each archive goes <archive>.manifest, one line "crc32 size name" per
entry, for comparing what was unpacked; --manifest ZIP writes one for
another archive too.
"""

import argparse
import struct
import sys
import zipfile
import zlib
from pathlib import Path
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "payload"))
import pack  # noqa: E402
from pack import DEFLATED, STORED, Record  # noqa: E402

MAP = "worlds/Quillmarsh/Quillmarsh.map"
MAP_TEXT = b"name Quillmarsh\nsize 8 8\n"


def text(size, seed):
    """Readable lines that deflate well but not to nothing."""
    words = [b"marsh", b"reed", b"heron", b"mist", b"peat", b"quill", b"tide", b"eel"]
    out = bytearray()
    n = seed
    while len(out) < size:
        n = (n * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[n % len(words)] + (b"\n" if n % 7 == 0 else b" ")
    return bytes(out[:size])


def damaged(data):
    """Deflated `data` followed by a block of the reserved type 3: inflate
    gives everything before it, then fails with a data error."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    good = c.compress(data) + c.flush(zlib.Z_FULL_FLUSH)
    return Record(b"big.txt", DEFLATED, zlib.crc32(data), len(data), good + b"\x07\x00\x00", False)


def ends_early(name, data):
    """A deflate stream that is complete after half of `data`, though the
    entry declares all of it: inflate ends cleanly, short."""
    rec = pack.prepare(name, data, DEFLATED)
    return rec._replace(payload=pack.deflate(data[:len(data) // 2]))


def wrong_crc(name, data):
    rec = pack.prepare(name, data, DEFLATED)
    return rec._replace(crc=(rec.crc + 1) & 0xFFFFFFFF)


def named(name):
    """A file entry under a raw name that pack.prepare would refuse."""
    data = b"should never be written"
    return Record(name, STORED, zlib.crc32(data), len(data), data, False)


def archives(game):
    exe = ("vant.exe", game, DEFLATED)
    the_map = (MAP, MAP_TEXT, DEFLATED)
    plain = lambda *entries: [pack.prepare(*e) for e in entries]  # noqa: E731
    yield "empty", []
    yield "one", plain(("only.txt", b"the one entry", DEFLATED))
    yield "kinds", plain(
        exe,
        ("graphics/tiles/grass.dat", text(40000, 1), DEFLATED),
        ("graphics/", None, STORED),                 # its folder exists by now
        ("graphics/tiles/", None, STORED),
        ("sound/step.ogg", bytes(range(256)) * 100, STORED),  # no folder entry
        ("sound/empty.wav", b"", STORED),
        ("sound/empty deflated.wav", b"", DEFLATED),
        ("worlds/Quillmarsh/music/", None, STORED),  # a folder of its own
        the_map)
    yield "damaged", plain(exe) + [damaged(DAMAGED_TEXT)] + plain(the_map)
    yield "crc", plain(exe) + [wrong_crc("bad crc.txt", text(5000, 3))] + plain(the_map)
    yield "folder_place", plain(exe, ("taken/", None, STORED), ("taken", b"a file", STORED), the_map)
    # 2 MiB of zeros deflate to a few kilobytes: the archive fits where
    # its unpacked game does not.
    yield "full_disk", plain(exe, ("worlds/Quillmarsh/music/track.ogg", bytes(2 << 20), DEFLATED), the_map)
    yield "ends_early", plain(exe) + [ends_early("short.txt", text(30000, 4))] + plain(the_map)
    # Windows compares names without regard to case: this is the game, and
    # must not look installed before the end.
    # A game whose executable is no program at all: no repair can mend it.
    yield "broken_game", plain(("vant.exe", b"MZ" + bytes(4094), DEFLATED), the_map)
    yield "exe_case", plain(("VANT.EXE", game, DEFLATED)) + [damaged(DAMAGED_TEXT)] + plain(the_map)
    yield "exe_folder", plain(("first.txt", b"first", STORED)) + [Record(b"vant.exe/", STORED, 0, 0, b"", True)] \
        + plain(the_map)
    yield "utf8_names", plain(exe, (UTF8_FOLDER + "/", None, STORED),
                              (UTF8_FOLDER + "/\u30b2\u30fc\u30e0 \u65e5\u672c.txt", text(3000, 5), DEFLATED),
                              ("sound/play \U0001f3ae now.ogg", bytes(range(256)) * 8, STORED), the_map)
    # A file and a folder of one name beyond ASCII: only a launcher built
    # without the build's checks carries it.
    yield "utf8_clash", plain(exe, (UTF8_FOLDER, b"a file", STORED), (UTF8_FOLDER + "/inside.txt", b"x", STORED),
                              the_map)
    # A packager's own names: the game in a folder, its name in another case
    # than the launcher's setting, another map.
    yield "custom", plain(("game/", None, STORED), ("game/winemine.exe", game, DEFLATED),
                          ("levels/easy.map", MAP_TEXT, DEFLATED))
    # A game in bin/ that opens its data by a relative name, as most do.
    yield "in_bin", plain(("bin/vant.exe", game, DEFLATED), ("bin/data/config.ini", b"[video]\nwindowed=1\n", DEFLATED),
                          the_map)
    # Two versions of a game for updating in place: version 2 changes a
    # file, adds one and drops two, one of them alone in its folder.
    common = [exe, ("graphics/", None, STORED), ("sound/keep.wav", bytes(range(256)) * 40, STORED),
              ("worlds/Quillmarsh/music/", None, STORED)]
    yield "update_v1", plain(*common, ("graphics/tiles.dat", text(20000, 6), DEFLATED),
                             ("sound/old.wav", text(3000, 7), DEFLATED),
                             ("levels/bonus/bonus.map", MAP_TEXT, DEFLATED), the_map)
    yield "update_v2", plain(*common, ("graphics/tiles.dat", text(24000, 8), DEFLATED),
                             ("sound/new.wav", text(5000, 9), DEFLATED), the_map)
    # Two versions of one game that change its shape: a file "data" becomes
    # a folder of that name. Both keep a file with a long name, which has a
    # short one too, and a map in a folder.
    shape = [exe, ("keep/longfilename.txt", text(2000, 10), DEFLATED),
             ("levels/level1.map", MAP_TEXT, DEFLATED), the_map]
    yield "shape_v1", plain(*shape, ("data", b"data as a file\n", DEFLATED))
    yield "shape_v2", plain(*shape, ("data/x.bin", bytes(range(256)) * 4, STORED))
    # Names that are one file or folder on Windows, or one the launcher
    # writes for itself: the build refuses them, and so does the launcher.
    first = ("first.txt", b"first", STORED)
    for case, names in CLASHES.items():
        yield "clash_" + case, plain(first, *((n, b"x", STORED) for n in names), exe, the_map)
    for case, name in BAD_NAMES.items():
        yield "name_" + case, plain(("first.txt", b"first", STORED)) + [named(name)] + plain(the_map)


CLASHES = {
    "case": ["readme.txt", "README.TXT"],
    "unicode": ["\u00c9lan.txt", "\u00e9lan.txt"],
    "duplicate": ["twice.txt", "twice.txt"],
    "file_folder": ["data", "DATA/x.bin"],
    "game_partial": ["vant.exe.partial"],
    "reserved": ["saves/~QMSH_record"],
}

DAMAGED_TEXT = (b"marsh reed heron\n" * 6000)[:100000]
UTF8_FOLDER = "\u0418\u0433\u0440\u044b"

BAD_NAMES = {
    "long": b"a" * 508 + b".txt",   # 512 bytes: the name buffer's size
    "empty": b"",
    "root": b"/escape.txt",
    "backslash_root": b"\\escape.txt",
    "drive": b"C:escape.txt",
    "parent": b"../escape.txt",
    "inner_parent": b"sound/../../escape.txt",
    "backslash": b"sound\\..\\..\\escape.txt",
    # What Windows reads otherwise: the game itself, a device, a data stream.
    "trailing_dot": b"vant.exe.",
    "device": b"sound/nul.txt",
    "stream": b"first.txt:hidden",
}


# zipfile's entries get the earliest DOS time, so that a build writes the
# same bytes every time.
def zip_info(name, method):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = method
    return info


def zip_entries(z, entries):
    """(name, data, method) as in archives(); None for a folder's data."""
    for name, data, method in entries:
        if data is None:
            z.writestr(zip_info(name, zipfile.ZIP_STORED), b"")
            continue
        with z.open(zip_info(name, method), "w", force_zip64=True) as f:
            f.write(data)


def zip64_everywhere():
    """zipfile writes ZIP64 records only where a figure needs them: with its
    limits lowered while it writes, it writes them for every figure."""
    return mock.patch.multiple(zipfile, ZIP64_LIMIT=0, ZIP_FILECOUNT_LIMIT=0)


def end_record_all_ones(path):
    """The end record's counts, directory size and offset at all ones, as a
    ZIP64 archive may leave them whatever they are (APPNOTE 4.4.1.4)."""
    data = bytearray(path.read_bytes())
    end = len(data) - 22
    if data[end:end + 4] != b"PK\5\6" or data[end - 20:end - 16] != b"PK\6\7":
        raise RuntimeError(f"{path}: no ZIP64 locator before an end record at its end")
    data[end + 8:end + 20] = struct.pack("<HHII", 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    path.write_bytes(data)


def zip64_small(path, game):
    """A few entries of each kind, every figure in ZIP64 records; the end
    record holds the true figures as well, as zipfile writes it."""
    entries = [("vant.exe", game, zipfile.ZIP_DEFLATED), ("graphics/", None, None),
               ("graphics/tiles.dat", text(20000, 11), zipfile.ZIP_DEFLATED),
               ("sound/step.ogg", bytes(range(256)) * 40, zipfile.ZIP_STORED),
               ("sound/empty.wav", b"", zipfile.ZIP_STORED), (MAP, MAP_TEXT, zipfile.ZIP_DEFLATED)]
    with zip64_everywhere(), zipfile.ZipFile(path, "w") as z:
        zip_entries(z, entries)


MANY_ENTRIES = 70000


def zip64_many_clash(path, game):
    """More entries than the end record's 16 bits count, in folders of a
    thousand, the last a name the first has in another case: only a walk
    that reads the ZIP64 end record sees the clash."""
    with zipfile.ZipFile(path, "w") as z:
        for i in range(MANY_ENTRIES - 1):
            z.writestr(zip_info(f"many/{i // 1000:02}/{i % 1000:03}.txt", zipfile.ZIP_STORED), b"%d\n" % i)
        z.writestr(zip_info("MANY/00/000.TXT", zipfile.ZIP_STORED), b"the first, again\n")


class SameBlocks:
    """Deflate for a stream of identical pieces, each ending in a full flush:
    deflate starts afresh after one, so every piece gives the block the
    first gave, and 4 GiB take the time of their CRC. Level 1's blocks of
    zeros inflate some ten times faster than those of the higher levels."""

    def __init__(self, piece):
        self.piece = piece
        deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
        self.block = deflate.compress(piece) + deflate.flush(zlib.Z_FULL_FLUSH)
        if deflate.compress(piece) + deflate.flush(zlib.Z_FULL_FLUSH) != self.block:
            raise RuntimeError("deflate gave another block for the same piece after a full flush")
        self.end = deflate.flush()

    def compress(self, data):
        if data != self.piece:
            raise ValueError("SameBlocks deflates only its own piece")
        return self.block

    def flush(self):
        return self.end


BIG_PIECES = 4097   # of 1 MiB: the file is 1 MiB over 4 GiB


def zip64_big(path, game):
    """One file of zeros over 4 GiB, its sizes in ZIP64 extra fields, in an
    archive of some 19 MB."""
    piece = bytes(1 << 20)
    with zipfile.ZipFile(path, "w") as z:
        with z.open(zip_info("zeros.bin", zipfile.ZIP_DEFLATED), "w", force_zip64=True) as f:
            # Should zipfile no longer take its compressor from there, its
            # own deflate gives an archive as good, in 25 s instead of 2.
            f._compressor = SameBlocks(piece)
            for _ in range(BIG_PIECES):
                f.write(piece)


CLAIMED_SIZE = 1 << 50   # 1 PiB: more than any disk holds


def zip64_claim(path, game):
    """A central directory that claims a file of 1 PiB for a few bytes of
    data, after another file: the room the checks ask for is the claim's,
    though no extraction gets past the data. Every figure is in ZIP64
    records, the claim's size first of three in its extra field, and the
    end record's are all ones."""
    with zip64_everywhere(), zipfile.ZipFile(path, "w") as z:
        zip_entries(z, [("first.txt", b"first", zipfile.ZIP_DEFLATED)])
        z.writestr(zip_info("claimed.bin", zipfile.ZIP_DEFLATED), b"a few bytes")
        z.getinfo("claimed.bin").file_size = CLAIMED_SIZE
    end_record_all_ones(path)


ZIP64_ARCHIVES = {"zip64_small": zip64_small, "zip64_many_clash": zip64_many_clash, "zip64_big": zip64_big,
                  "zip64_claim": zip64_claim}


def write_manifest(zip_path, out):
    with zipfile.ZipFile(zip_path) as z, open(out, "w", encoding="utf-8") as f:
        for info in z.infolist():
            f.write(f"{info.CRC:08x} {info.file_size} {info.filename}\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--game-exe")
    ap.add_argument("--manifest", action="append", default=[], metavar="ZIP")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("out", nargs="?")
    args = ap.parse_args()
    if args.list:
        print(";".join([name for name, _ in archives(b"")] + ["empty_after_stub"] + list(ZIP64_ARCHIVES)))
        return
    if not (args.game_exe and args.out):
        ap.error("--game-exe and OUT_DIR are needed")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    game = Path(args.game_exe).read_bytes()
    for name, records in archives(game):
        pack.write_records(out / f"{name}.zip", records)
        write_manifest(out / f"{name}.zip", out / f"{name}.zip.manifest")
    for name, write in ZIP64_ARCHIVES.items():
        write(out / f"{name}.zip", game)
        write_manifest(out / f"{name}.zip", out / f"{name}.zip.manifest")
    # minizip finds the end record by a search that takes offset 0 for "not
    # found", so it opens an archive without entries only after some bytes
    # of something else, as a self-extracting archive has.
    stub = out / "empty_after_stub.zip"
    stub.write_bytes(b"\0" * 16 + (out / "empty.zip").read_bytes())
    write_manifest(stub, out / "empty_after_stub.zip.manifest")
    for zip_path in args.manifest:
        write_manifest(zip_path, out / (Path(zip_path).name + ".manifest"))


if __name__ == "__main__":
    main()
