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


def write_tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
