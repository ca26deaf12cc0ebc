#!/usr/bin/env python3
"""The files of a game folder as the launcher's archive takes them.

Links are followed as cp -L follows them: a link to a file gives that
file's bytes under the link's name, a link to a folder that folder's files
under the link's name.  A link that leads nowhere, or back into a folder
that holds it, stops the walk: no copy of the folder could be made either.
Version control's folders and the desktop's own files are left out, and
whatever else the packager's patterns name.

  game_folder.py [--exclude PATTERN]... FOLDER MANIFEST

writes the walk's manifest (every name, and each file's size and times) to
MANIFEST when it differs from what MANIFEST holds, and leaves the file
untouched otherwise: the build packs the folder again exactly when the
manifest changes, whichever way a time stamp moved.
"""

import argparse
import errno
import os
import re
import stat
import sys
from pathlib import Path
from typing import NamedTuple

# Never part of a game, and .git/ may hold what was never meant to ship.
DEFAULT_EXCLUDE = ("**/.git/", "**/.svn/", "**/.hg/", "**/.DS_Store", "**/Thumbs.db")


class Unwalkable(ValueError):
    """A link that no copy of the folder could go through."""


class File(NamedTuple):
    """A file as the walk found it.  Size and modification time are what a
    listing shows; the status-change time is the system's own, set on every
    change and set back by no tool (touch -r, tar -x and cp -p set only the
    other two), so a file replaced by one of the same size and time stamp
    shows too."""
    path: str    # reached through the folder, links and all
    size: int
    mtime_ns: int
    ctime_ns: int

    def stamp(self):
        return self.size, self.mtime_ns, self.ctime_ns


def file_at(path, info=None):
    info = info or os.stat(path)
    return File(os.fspath(path), info.st_size, info.st_mtime_ns, info.st_ctime_ns)


class Walk(NamedTuple):
    files: dict      # entry name: File
    dirs: set        # entry names of the folders, each ending in '/'
    left_out: list   # (name a pattern matched, how many files that left out)
    outside: list    # (name of a link, where it leads) for links out of the folder


def pattern_regex(pattern):
    """A pattern as a regular expression over names relative to the game
    folder, folders' names ending in '/': * and ? stand within one name,
    ** across folders."""
    pattern = pattern.removeprefix("./")
    pieces = {"**/": "(?:[^/]+/)*", "**": ".*", "*": "[^/]*", "?": "[^/]"}
    parts = re.split(r"(\*\*/|\*\*|\*|\?)", pattern)
    return "".join(pieces.get(part, re.escape(part)) for part in parts)


def matcher(patterns):
    """Whether a name (a folder's ending in '/') is left out."""
    regex = re.compile("|".join(f"(?:{pattern_regex(p)})" for p in patterns) or "(?!)", re.S)
    return lambda name: regex.fullmatch(name) is not None


def player_file_matcher(patterns):
    """Whether a file's entry name is one of the patterns of the player's
    files, compared as Windows compares names: without regard to case."""
    regex = re.compile("|".join(f"(?:{pattern_regex(p)})" for p in patterns) or "(?!)", re.S | re.I)
    return lambda name: regex.fullmatch(name) is not None


def walk(folder, exclude=()):
    """The Walk of folder, leaving out DEFAULT_EXCLUDE and the patterns exclude.
    Paths are plain text, not Path objects: those took most of the time of
    a walk of 60,000 files, which every build makes."""
    found = Walk({}, set(), [], [])
    info = os.stat(folder)
    _walk(os.fspath(folder), "", {(info.st_dev, info.st_ino)}, found,
          matcher(DEFAULT_EXCLUDE + tuple(exclude)), os.path.realpath(folder))
    return found


def _walk(folder, prefix, holders, found, left_out, root):
    """Walk folder, whose entries are named prefix + their names; holders:
    the folders it lies in (device and inode), itself among them."""
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        name, path = prefix + entry.name, entry.path
        if left_out(name):
            found.left_out.append((name, files_under(path)))
            continue
        info = followed(entry, name)
        is_dir = stat.S_ISDIR(info.st_mode)
        if is_dir and left_out(name + "/"):
            found.left_out.append((name + "/", files_under(path)))
            continue
        if entry.is_symlink() and not inside(os.path.realpath(path), root):
            found.outside.append((name, os.path.realpath(path)))
        if not is_dir:
            found.files[name] = file_at(path, info)
            continue
        held = (info.st_dev, info.st_ino)
        if held in holders:
            raise Unwalkable(f'"{name}" leads back to "{os.path.realpath(path)}", a folder that holds it '
                             "(a copy would never end)")
        found.dirs.add(name + "/")
        _walk(path, name + "/", holders | {held}, found, left_out, root)


def followed(entry, name):
    """The status of what entry leads to, through any links."""
    try:
        return entry.stat()
    except OSError as e:
        if not entry.is_symlink():
            raise
        target = os.readlink(entry.path)
        if e.errno == errno.ELOOP:
            raise Unwalkable(f'"{name}" is a link to "{target}", which leads back to itself') from None
        if e.errno == errno.ENOENT:
            raise Unwalkable(f'"{name}" is a link to "{target}", which does not exist') from None
        raise


def inside(path, root):
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def files_under(path):
    """How many files a name left out stands for: itself, or what a folder holds."""
    if not os.path.isdir(path) or os.path.islink(path):
        return 1
    return sum(len(files) for _, _, files in os.walk(path))


def manifest(found):
    """The lines that say what the walk found, in a fixed order."""
    lines = [repr(name) for name in found.dirs]
    lines += [f"{name!r} {f.size} {f.mtime_ns} {f.ctime_ns}" for name, f in found.files.items()]
    return "".join(f"{line}\n" for line in sorted(lines))


def write_if_changed(path, text):
    path = Path(path)
    try:
        if path.read_text() == text:
            return
    except FileNotFoundError:
        pass
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("manifest")
    ap.add_argument("--exclude", action="append", default=[], metavar="PATTERN")
    args = ap.parse_args()
    try:
        write_if_changed(args.manifest, manifest(walk(args.folder, args.exclude)))
    except (Unwalkable, OSError) as e:
        sys.exit(f"game_folder.py: {args.folder}: {e}")


if __name__ == "__main__":
    main()
