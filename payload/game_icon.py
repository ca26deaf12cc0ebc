#!/usr/bin/env python3
"""The icon a game's own program shows in Explorer, as an .ico file.

    game_icon.py (--game-dir DIR | --zip FILE) --game-exe NAME OUT.ico

Windows shows a program's first icon group: the first entry of the type
RT_GROUP_ICON in its resource directory (named entries come before numbered
ones there, each kind in order), in its first language. The group lists its
images by the ids of RT_ICON resources; an .ico file holds the same
directory with the images' offsets in place of their ids. Exits with 1,
writing nothing, when the program has no icon (or is no program this can
read): the launcher then keeps its plain icon.
"""

import argparse
import struct
import sys
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_files import icon_problem  # noqa: E402

RT_ICON, RT_GROUP_ICON = 3, 14
RESOURCE_DIRECTORY = 2   # the data directory's index
GROUP_ENTRY = struct.Struct("<BBBBHHIH")   # width, height, colours, reserved, planes, bits, size, id
ICON_ENTRY = struct.Struct("<BBBBHHII")    # the same, with the image's offset in the file


class NoIcon(Exception):
    pass


class Image:
    """A PE image's sections, to read what a relative address points at."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ" or len(data) < 64:
            raise NoIcon("not a program")
        pe, = struct.unpack_from("<I", data, 60)
        if data[pe:pe + 4] != b"PE\0\0":
            raise NoIcon("not a program")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        directories = optional + (96 if magic == 0x10B else 112)
        self.resources, _ = struct.unpack_from("<II", data, directories + 8 * RESOURCE_DIRECTORY)
        self.sections = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i)
                         for i in range(sections)]
        if not self.resources:
            raise NoIcon("no resources")

    def at(self, rva, size):
        for virtual_size, address, raw_size, raw_at in self.sections:
            if address <= rva and rva + size <= address + max(virtual_size, raw_size):
                start = raw_at + rva - address
                if start + size > len(self.data):
                    break
                return self.data[start:start + size]
        raise NoIcon(f"resource data at {rva:#x} lies outside the program")

    def entries(self, directory):
        """(name or id, offset, is a directory) of a resource directory's
        entries, in the order the directory keeps them."""
        named, numbered = struct.unpack_from("<12xHH", self.at(self.resources + directory, 16))
        found = []
        for i in range(named + numbered):
            name, offset = struct.unpack_from("<II", self.at(self.resources + directory + 16 + 8 * i, 8))
            found.append((name, offset & 0x7FFFFFFF, bool(offset & 0x80000000)))
        return found

    def first_data(self, directory):
        """The data of the first leaf below a directory: its first language."""
        for _, offset, is_directory in self.entries(directory):
            if not is_directory:
                rva, size = struct.unpack_from("<II", self.at(self.resources + offset, 8))
                return self.at(rva, size)
            return self.first_data(offset)
        raise NoIcon("an empty resource directory")

    def of_type(self, kind):
        """The directory of the resources of one type, by name or id."""
        for name, offset, is_directory in self.entries(0):
            if name == kind and is_directory:
                return offset
        raise NoIcon(f"no resources of type {kind}")


def icon_of(program):
    """The program's first icon group as the bytes of an .ico file."""
    image = Image(program)
    groups = image.entries(image.of_type(RT_GROUP_ICON))
    if not groups:
        raise NoIcon("no icon group")
    _, first, is_directory = groups[0]
    group = image.first_data(first) if is_directory else None
    if group is None or len(group) < 6:
        raise NoIcon("a damaged icon group")
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if (reserved, kind) != (0, 1) or not count or len(group) < 6 + count * GROUP_ENTRY.size:
        raise NoIcon("a damaged icon group")
    icons = {name: (offset, is_directory) for name, offset, is_directory in image.entries(image.of_type(RT_ICON))}
    head = struct.pack("<HHH", 0, 1, count)
    table, images = b"", b""
    offset = len(head) + count * ICON_ENTRY.size
    for i in range(count):
        *fields, size, icon_id = GROUP_ENTRY.unpack_from(group, 6 + i * GROUP_ENTRY.size)
        if icon_id not in icons or not icons[icon_id][1]:
            raise NoIcon(f"its icon group names image {icon_id}, which it lacks")
        data = image.first_data(icons[icon_id][0])
        table += ICON_ENTRY.pack(*fields, len(data), offset + len(images))
        images += data
    return head + table + images


def in_any_case(folder, name):
    """The file `name` ('/'-separated) below folder, its names compared as
    Windows compares them, without regard to case."""
    path = Path(folder)
    for element in name.split("/"):
        exact = path / element
        if not exact.exists() and path.is_dir():
            exact = next((p for p in path.iterdir() if p.name.lower() == element.lower()), exact)
        path = exact
    return path


def program_bytes(game_dir, zip_path, game_exe):
    name = game_exe.removeprefix("./")
    if game_dir:
        return in_any_case(game_dir, name).read_bytes()
    with zipfile.ZipFile(zip_path) as z:
        wanted = {info.filename.lower(): info for info in z.infolist()}.get(name.lower())
        if wanted is None:
            raise NoIcon(f"{game_exe} is not in the archive")
        return z.read(wanted)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--game-dir", metavar="DIR")
    source.add_argument("--zip", metavar="FILE")
    ap.add_argument("--game-exe", required=True, metavar="NAME")
    ap.add_argument("out", type=Path)
    args = ap.parse_args()
    try:
        ico = icon_of(program_bytes(args.game_dir, args.zip, args.game_exe))
    except (NoIcon, OSError, struct.error, zipfile.BadZipFile) as e:
        print(f"no icon in {args.game_exe}: {e}", file=sys.stderr)
        sys.exit(1)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_bytes(ico)
    # An icon the launcher could not carry is no icon of the game's for it.
    problem = icon_problem(args.out)
    if problem:
        args.out.unlink()
        print(f"the icon of {args.game_exe} {problem}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
