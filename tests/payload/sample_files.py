"""Files the packaging checks judge by their first bytes, made from noise:
programs, icons and the images in them, and trees of them on disk.  Shared
by the in-process tables here and the configures of tests/packaging."""

import random
import struct
import zlib

ICON_SIZE = 32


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


# Icons the configure refuses, by what is wrong with them, with what it says
# of each; the good one has the largest images an icon may have.
BITMAP_TOO_BIG = struct.pack("<IiiHH", 40, 300, 600, 1, 32) + bytes(64)
BAD_ICONS = {
    "empty": (b"", "does not begin with an icon's header"),
    "a PNG": (png(32, 32), "does not begin with an icon's header"),
    "a cursor": (icon_file(png(32, 32), kind=2), "does not begin with an icon's header"),
    "no images": (icon_file(), "does not begin with an icon's header"),
    "directory cut short": (icon_file(png(32, 32))[:6 + 8], "cut short inside its directory of 1 images"),
    "image outside": (icon_file(png(32, 32))[:-10], "has image 1 at bytes 22 to"),
    "neither PNG nor bitmap": (icon_file(b"GIF89a" + bytes(60)), "neither a PNG nor a bitmap"),
    "PNG of 512": (icon_file(png(16, 16), png(512, 512)), "image 2 of 512 x 512 pixels"),
    "bitmap of 300": (icon_file(BITMAP_TOO_BIG), "image 1 of 300 x 300 pixels"),
    "over 1 MiB": (icon_file(png(256, 256) + bytes(1 << 20)), "more than the 1048576"),
}
GOOD_ICON = icon_file(png(16, 16), png(256, 256))

# Files named .exe that are no program Windows on x86 starts, with what the
# configure says of each; the last kind is one it starts.
NOT_PROGRAMS = {
    "text": (b"read me\n" * 20, 'does not begin with "MZ"'),
    "dos": (b"MZ" + bytes(200), "no whole PE header"),
    "arm64": (program(21, machine=0xAA64), "another processor (machine 0xaa64)"),
    "dll": (program(22, characteristics=0x2022), "library (DLL)"),
    "object": (program(23, characteristics=0), "library (DLL)"),
    "rom": (program(24, magic=0x107), "damaged PE header (optional header magic 0x0107)"),
    "native": (program(25, subsystem=1), "no GUI or console program (subsystem 1)"),
}
CONSOLE_32 = program(26, machine=0x14C, magic=0x10B, subsystem=3)


# Programs with resources, laid out as Windows reads them: an image of one
# section, .rsrc, whose resource tree has three levels (type, name,
# language).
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


def icon_program(types=None, magic=0x20B):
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
    struct.pack_into("<H", image, optional + 68, 2)   # a GUI program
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


def write_tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
