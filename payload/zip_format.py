"""The ZIP records of the launcher's archive, the names its entries may have,
and the names of the launcher's own file and folders.

The packer writes these records and the checker reads them; both take the
layouts and the name rules from here, so that what one writes is what the
other accepts.  The names are judged as minizip on Windows will use them:
appended to the install folder and handed to the file system.
"""

import re
import struct
from collections import namedtuple

STORED = 0
DEFLATED = 8

# Each record's layout, and its fields by name for code that reads them.
LOCAL = struct.Struct("<IHHHHHIIIHH")
LocalHeader = namedtuple("LocalHeader", "signature version flags method time date crc "
                                        "csize usize name_len extra_len")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
CentralRecord = namedtuple("CentralRecord", "signature made_by version flags method time date "
                                            "crc csize usize name_len extra_len comment_len "
                                            "disk internal_attr external_attr offset")
END = struct.Struct("<IHHHHIIH")
EndRecord = namedtuple("EndRecord", "signature disk cd_disk entries_here entries cd_size "
                                    "cd_start comment_len")
DESCRIPTOR = struct.Struct("<III")   # crc, csize, usize; maybe after DESCRIPTOR_SIG
LOCAL_SIG, CENTRAL_SIG, END_SIG = 0x04034B50, 0x02014B50, 0x06054B50
DESCRIPTOR_SIG = 0x08074B50
LIMIT_32, LIMIT_16 = 0xFFFFFFFF, 0xFFFF

# ZIP64: where a field above holds its all-ones value (LIMIT_32, LIMIT_16),
# the real value is in one of these.  The end record and its locator stand
# between the central directory and the end record above; an entry's
# values are in an extra field of tag ZIP64_EXTRA, 8 bytes each (a disk
# number 4), those of the all-ones fields only, in the order of
# ZIP64_FIELDS.  A data descriptor after a local header with that extra
# field gives its sizes in 8 bytes (ZIP64_DESCRIPTOR).
ZIP64_END = struct.Struct("<IQHHIIQQQQ")
Zip64End = namedtuple("Zip64End", "signature record_size made_by version disk cd_disk "
                                  "entries_here entries cd_size cd_start")
ZIP64_END_RECORD_SIZE = ZIP64_END.size - 12   # what its record_size counts: no extensible data
ZIP64_LOCATOR = struct.Struct("<IIQI")
Zip64Locator = namedtuple("Zip64Locator", "signature end_disk end_offset disks")
ZIP64_DESCRIPTOR = struct.Struct("<IQQ")
EXTRA = struct.Struct("<HH")   # an extra field's tag and the size of its data
ZIP64_END_SIG, ZIP64_LOCATOR_SIG = 0x06064B50, 0x07064B50
ZIP64_EXTRA = 0x0001
ZIP64_FIELDS = (("usize", "Q"), ("csize", "Q"), ("offset", "Q"), ("disk", "I"))   # struct forms
ZIP64_VERSION = 45   # ZIP 4.5, the first with ZIP64

FLAG_ENCRYPTED = 0x0001
FLAG_DESCRIPTOR = 0x0008   # crc and sizes follow the data, not in the local header
FLAG_UTF8 = 0x0800         # the name is UTF-8, not the player's code page

MAX_NAME = 511   # the launcher's name buffer holds 512 bytes with the terminator

# The archive is appended to the launcher's program file, and Windows runs
# no program of 4 GiB or more; no Authenticode signature covers a file past
# 4 GiB either.  64 KiB stay free for the signature, which is appended after
# the build, and 2 MiB for the launcher's own code and data (about 1.2 MB).
# The entries have no limit of their own: ZIP64 counts them in 64 bits.
# A build step checks the launcher's program file against MAX_LAUNCHER_FILE,
# to the byte.
MAX_LAUNCHER_FILE = (1 << 32) - (64 << 10)
LAUNCHER_OWN_SIZE = 2 << 20
MAX_ARCHIVE = MAX_LAUNCHER_FILE - LAUNCHER_OWN_SIZE

# Opened as devices wherever they stand in a path, extension or not.  The
# superscript digits count as digits to Windows too.
DEVICES = frozenset(
    [b"CON", b"PRN", b"AUX", b"NUL", b"CONIN$", b"CONOUT$"]
    + [port + digit.encode() for port in (b"COM", b"LPT") for digit in "123456789¹²³"])
NOT_IN_WINDOWS_NAMES = '<>"|?*'
_CONTROL = re.compile(rb"[\x00-\x1f]")


def name_flags(name):
    """The flags an entry of this name is written with."""
    return 0 if name.isascii() else FLAG_UTF8


def name_problem(name, flags, game_exe=None, reserved=None):
    """The rule the raw entry name breaks, with these general-purpose flags, or None.

    game_exe: the game executable's entry name, where no folder may stand.
    reserved: the prefix of the names the launcher writes for itself.
    """
    if not name:
        return "empty entry name"
    if len(name) > MAX_NAME:
        return f"entry name of {len(name)} bytes, longer than {MAX_NAME}"
    if not name.isascii():
        if not flags & FLAG_UTF8:
            return ("non-ASCII name without the UTF-8 flag: its bytes would mean "
                    "something else on the player's machine")
        try:
            name.decode("utf-8")
        except UnicodeDecodeError:
            return "entry name flagged UTF-8 is not valid UTF-8"
    if b"\\" in name:
        return "backslash in entry name ('/' is the only separator)"
    if name.startswith(b"/"):
        return "leading '/' in entry name"
    if re.match(rb"[A-Za-z]:", name):
        return "drive prefix in entry name"
    if b":" in name:
        return "':' in entry name (Windows would write an alternate data stream)"
    if control := _CONTROL.search(name):
        return f"control character 0x{control[0][0]:02x} in entry name"
    for c in NOT_IN_WINDOWS_NAMES:
        if c.encode() in name:
            return f"'{c}' in entry name, which Windows does not allow in names"
    elements = name.split(b"/")
    if name.endswith(b"/"):
        elements.pop()
    for element in elements:
        if not element:
            return "empty element in entry name ('//'): one file would have two names"
        if element == b"..":
            return "'..' element in entry name"
        if element.endswith((b".", b" ")):
            return (f'element "{element.decode()}" ends in \'{element[-1:].decode()}\', '
                    "which Windows drops")
        if is_device(element):
            return f'element "{element.decode()}" is a device name to Windows'
        if reserved and folded(element).startswith(folded(reserved.encode())):
            return (f'element "{element.decode()}" begins with "{reserved}", which the launcher keeps '
                    "for its install record and the files it writes beside their place")
    if game_exe is not None and name.endswith(b"/") and folded(name) == folded(game_exe) + b"/":
        return "folder entry where the game executable must be"
    if game_exe is not None and folded(name) == folded(game_exe + b".partial"):
        return ("the name the launcher writes the game executable under until it is whole: "
                "rename it")
    return None


def is_device(element):
    """Whether Windows opens a name element (bytes) as a device, with any extension."""
    return element.split(b".")[0].rstrip(b" ").upper() in DEVICES


def file_name_problem(name):
    """Why Windows cannot have a file of this name (text) in a folder, or None."""
    if not name:
        return "is empty"
    for c in "/\\":
        if c in name:
            return f"holds '{c}': it is a file name, without a folder"
    if control := _CONTROL.search(name.encode()):
        return f"holds the control character 0x{control[0][0]:02x}"
    for c in ":" + NOT_IN_WINDOWS_NAMES:
        if c in name:
            return f"holds '{c}', which Windows does not allow in file names"
    if name.endswith((".", " ")):
        return f"ends in '{name[-1]}', which Windows drops"
    if is_device(name.encode()):
        return "is a device name to Windows, whatever its extension"
    return None


# The tag names the install folder ./!<tag>_data/, whose name begins every
# path the game has on the player's machine: a short one leaves those paths
# room under Windows' 260 characters, and plain ASCII reads the same in
# every code page.
MAX_TAG = 16


def tag_problem(tag):
    """Why tag cannot name the launcher's install folder and files, or None."""
    if bad := re.search(r"[^A-Za-z0-9_-]", tag):
        return f"holds '{bad[0]}': a tag is ASCII letters, digits, '-' and '_'"
    if len(tag) > MAX_TAG:
        return f"is {len(tag)} characters long, more than {MAX_TAG}, which keep ./!<tag>_data/ a short folder name"
    if is_device(tag.encode()):
        return "is a device name to Windows"
    return None


def shown(name):
    """A raw entry name as messages show it: readable, and cut short when long."""
    text = name.decode("utf-8", "backslashreplace")
    text = "".join(c if c >= " " else f"\\x{ord(c):02x}" for c in text)
    return text[:40] + "..." + text[-10:] if len(text) > 60 else text


def folded(name):
    """The raw name as Windows compares names: each character upper-cased on
    its own, beyond ASCII too, as CompareStringOrdinal and LCMapStringEx with
    LCMAP_UPPERCASE do ("é" and "É" are one, "ß" stays itself)."""
    if name.isascii():
        return name.upper()   # the same, in a fraction of the time an archive of 100,000 names takes
    text = name.decode("utf-8", "surrogateescape")
    return "".join(u if len(u := c.upper()) == 1 else c for c in text).encode("utf-8", "surrogateescape")


def clash_problems(names):
    """(position, rule) for each name of an archive's entries, in order, that
    Windows would take for an earlier one's: the same name again, in another
    case, or a file and a folder of one name (folders also as the files'
    names imply them)."""
    files, folders, problems = {}, {}, []
    for position, name in enumerate(names):
        folder = name.endswith(b"/")
        key = folded(name.rstrip(b"/"))
        first = files.get(key) or (None if folder else folders.get(key))
        parts = key.split(b"/")
        for i in range(1, len(parts)):
            up = b"/".join(parts[:i])
            first = first or files.get(up)
            folders.setdefault(up, name)
        if first is not None:
            problems.append((position, "is the same name as \"" + shown(first) + "\" to Windows, which "
                                   "compares names without regard to case (one would overwrite the other)"
                             if not first.endswith(b"/") and not folder and folded(first) == key
                             else "is one name with \"" + shown(first) + "\" to Windows, as a file and a "
                                  "folder (no player could install both)"))
        elif folder:
            folders.setdefault(key, name)
        else:
            files[key] = name
    return problems


def zip64_end(f, end):
    """The ZIP64 end record that a locator before the end record at end in
    file f points to, or None; check_archive.py judges it in the build."""
    if end < ZIP64_LOCATOR.size:
        return None
    f.seek(end - ZIP64_LOCATOR.size)
    locator = Zip64Locator._make(ZIP64_LOCATOR.unpack(f.read(ZIP64_LOCATOR.size)))
    if locator.signature != ZIP64_LOCATOR_SIG:
        return None
    f.seek(locator.end_offset)
    data = f.read(ZIP64_END.size)
    record = Zip64End._make(ZIP64_END.unpack(data)) if len(data) == ZIP64_END.size else None
    return record if record and record.signature == ZIP64_END_SIG else None


def limit_problem(size, what="the archive is"):
    """Why an archive of size bytes cannot be carried, or None.

    what: the words before the size in the message."""
    if size > MAX_ARCHIVE:
        return (f"{what} {size} bytes, more than the {MAX_ARCHIVE} bytes (4 GiB less 2 MiB and 64 KiB) "
                "that one launcher can carry: Windows runs no program of 4 GiB or more, and the "
                "launcher's own code and its signature must fit beside the archive; no setting "
                "raises that; ship fewer or smaller files (compress the game's assets, leave out "
                "what it can download later)")
    return None
