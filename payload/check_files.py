"""The launcher's icon and the game's program, judged by their first bytes
when the build is configured: what windres and a player's Windows would
refuse later, said while the setting can still be changed."""

import struct

ICON_HEADER = struct.Struct("<HHH")           # reserved, type (1: icon), image count
ICON_ENTRY = struct.Struct("<BBBBHHII")       # width, height, colours, reserved, planes, bits, size, offset
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
BITMAP_HEADER_SIZES = (40, 52, 56, 108, 124)   # BITMAPINFOHEADER and its later forms
MAX_ICON_SIDE = 256
# A full set of images up to 256 x 256, uncompressed, is some 400 KB; every
# byte of the icon is in the launcher that every player downloads.
MAX_ICON_FILE = 1 << 20

PROGRAM_HEAD = 1 << 16     # what is read of the game's program to judge it
MACHINES = {0x014C: "32-bit", 0x8664: "64-bit"}
SUBSYSTEMS = {2: "GUI", 3: "console"}
EXECUTABLE_IMAGE, DLL = 0x0002, 0x2000
PE32, PE32_PLUS = 0x10B, 0x20B
SUBSYSTEM_AT = 68          # in the optional header, PE32 and PE32+ alike


def image_size(image):
    """(width, height) of an icon's image, a PNG or a bitmap, or None."""
    if len(image) >= 24 and image.startswith(PNG_SIGNATURE) and image[12:16] == b"IHDR":
        return struct.unpack_from(">II", image, 16)
    if len(image) >= 40 and struct.unpack_from("<I", image)[0] in BITMAP_HEADER_SIZES:
        width, height = struct.unpack_from("<ii", image, 4)
        return abs(width), abs(height) // 2   # the colour image and its mask, stacked
    return None


def icon_problem(path):
    """Why the file at path cannot be the launcher's icon, or None."""
    size = path.stat().st_size
    if size > MAX_ICON_FILE:
        return f"is {size} bytes, more than the {MAX_ICON_FILE} an icon needs"
    data = path.read_bytes()
    reserved, kind, count = ICON_HEADER.unpack_from(data) if len(data) >= ICON_HEADER.size else (0, 0, 0)
    if (reserved, kind) != (0, 1) or not count:
        return "is not an icon (.ico): it does not begin with an icon's header"
    images_start = ICON_HEADER.size + count * ICON_ENTRY.size
    if len(data) < images_start:
        return f"is cut short inside its directory of {count} images"
    for i in range(count):
        *_, size, offset = ICON_ENTRY.unpack_from(data, ICON_HEADER.size + i * ICON_ENTRY.size)
        if not size or offset < images_start or offset + size > len(data):
            return f"has image {i + 1} at bytes {offset} to {offset + size}, outside its {len(data)} bytes"
        found = image_size(data[offset:offset + size])
        if found is None:
            return f"has image {i + 1} that is neither a PNG nor a bitmap"
        if max(found) > MAX_ICON_SIDE:
            return (f"has image {i + 1} of {found[0]} x {found[1]} pixels: Windows icons are "
                    f"at most {MAX_ICON_SIDE} x {MAX_ICON_SIDE}")
    return None


def program_problem(head):
    """Why a file beginning with these bytes is no program that Windows on
    x86 starts, or None: a 32-bit or 64-bit GUI or console program."""
    if not head.startswith(b"MZ"):
        return "is not a Windows program: it does not begin with \"MZ\""
    pe = struct.unpack_from("<I", head, 0x3C)[0] if len(head) >= 0x40 else len(head)
    if head[pe:pe + 4] != b"PE\0\0" or len(head) < pe + 24 + SUBSYSTEM_AT + 2:
        return "has no whole PE header: it is an MS-DOS program or damaged"
    machine, = struct.unpack_from("<H", head, pe + 4)
    characteristics, = struct.unpack_from("<H", head, pe + 22)
    magic, = struct.unpack_from("<H", head, pe + 24)
    subsystem, = struct.unpack_from("<H", head, pe + 24 + SUBSYSTEM_AT)
    if machine not in MACHINES:
        return f"is a program for another processor (machine {machine:#06x}), not a 32-bit or 64-bit x86 one"
    if characteristics & DLL or not characteristics & EXECUTABLE_IMAGE:
        return "is a library (DLL) or an object file, not a program"
    if magic not in (PE32, PE32_PLUS):
        return f"has a damaged PE header (optional header magic {magic:#06x})"
    if subsystem not in SUBSYSTEMS:
        return f"is no GUI or console program (subsystem {subsystem}): Windows would not start it"
    return None
