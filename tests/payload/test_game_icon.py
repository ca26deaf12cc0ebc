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

RSRC_RVA = 0x1000
RSRC_AT = 0x200


def bitmap(side, seed):
    """One icon image: a bitmap header and its pixels, as an .ico holds it."""
    header = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes((seed + i) % 256 for i in range(side * side * 4)) + bytes(side * side // 8)


def resource_tree(types):
    """A resource section for {type: [(name, data)]}: names are ids, or
    strings for named entries; every resource in one language."""
    strings, leaves, blobs = bytearray(), bytearray(), bytearray()
    # Laid out as Windows' linkers do: the directories of the three levels,
    # then the data entries, the names, the data; each offset known once
    # what comes before it is counted.

    def count_dirs(items):
        return 16 + 8 * len(items)

    type_items = list(types.items())
    size_root = count_dirs(type_items)
    size_types = sum(count_dirs(entries) for _, entries in type_items)
    size_langs = sum(count_dirs([0]) for _, entries in type_items for _ in entries)
    dirs_end = size_root + size_types + size_langs
    n_leaves = sum(len(entries) for _, entries in type_items)
    strings_at = dirs_end + 16 * n_leaves
    name_offsets = {}
    for _, entries in type_items:
        for name, _ in entries:
            if isinstance(name, str) and name not in name_offsets:
                name_offsets[name] = strings_at + len(strings)
                text = name.encode("utf-16-le")
                strings += struct.pack("<H", len(name)) + text
    blobs_at = (strings_at + len(strings) + 7) // 8 * 8

    def entry(name, offset, directory):
        key = (0x80000000 | name_offsets[name]) if isinstance(name, str) else name
        return struct.pack("<II", key, offset | (0x80000000 if directory else 0))

    def head(items):
        named = sum(isinstance(name, str) for name, _ in items)
        return struct.pack("<IIHHHH", 0, 0, 0, 0, named, len(items) - named)

    root = head(type_items)
    type_dirs, lang_dirs = bytearray(), bytearray()
    type_at = size_root
    lang_at = size_root + size_types
    leaf_index = 0
    for kind, entries in type_items:
        root += entry(kind, type_at + len(type_dirs), True)
        block = head(entries)
        for name, data in entries:
            block += entry(name, lang_at + len(lang_dirs), True)
            leaf_at = dirs_end + 16 * leaf_index
            lang_dirs += head([(0x409, None)]) + entry(0x409, leaf_at, False)
            leaves += struct.pack("<IIII", RSRC_RVA + blobs_at + len(blobs), len(data), 0, 0)
            blobs += data + bytes(-len(data) % 8)
            leaf_index += 1
        type_dirs += block
    directories = root + type_dirs + lang_dirs
    section = bytes(directories) + bytes(leaves) + bytes(strings)
    return section + bytes(blobs_at - len(section)) + bytes(blobs)


def program(types=None, magic=0x20B):
    """A PE image with one section, .rsrc, holding the resources given."""
    rsrc = resource_tree(types) if types else b""
    optional_size = 240 if magic == 0x20B else 224
    image = bytearray(RSRC_AT)
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 60, 64)
    image[64:68] = b"PE\0\0"
    struct.pack_into("<HH12xHH", image, 68, 0x8664 if magic == 0x20B else 0x14C, 1, optional_size, 0x0022)
    optional = 64 + 24
    struct.pack_into("<H", image, optional, magic)
    directories = optional + (112 if magic == 0x20B else 96)
    if types:
        struct.pack_into("<II", image, directories + 16, RSRC_RVA, len(rsrc))
    section = optional + optional_size
    struct.pack_into("<8sIIII", image, section, b".rsrc", len(rsrc), RSRC_RVA, len(rsrc), RSRC_AT)
    return bytes(image) + rsrc


def group(*images):
    """An icon group naming (side, id) images."""
    data = struct.pack("<HHH", 0, 1, len(images))
    for side, image_id, size in images:
        data += struct.pack("<BBBBHHIH", side, side, 0, 0, 1, 32, size, image_id)
    return data


def ico(*images):
    """The .ico file of (side, data) images, in order."""
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for side, image in images:
        data += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return data + b"".join(image for _, image in images)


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
