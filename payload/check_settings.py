#!/usr/bin/env python3
"""Check the packager's game settings when the build is configured.

The folder (LAUNCHER_GAME_DIR) or archive (LAUNCHER_PAYLOAD_ZIP) must be
there, hold the game's executable (LAUNCHER_GAME_EXE) and its map
(LAUNCHER_EPISODE_MAP), have no name that the launcher keeps for
itself, and stay within what one launcher can carry.  Only
names and sizes are read, so that a folder of 60,000 files is judged in a
fraction of a second before anything compiles; the archive's bytes are
checked in full when it is built in (check_archive.py).

A game started on no map (LAUNCHER_EPISODE_MAP empty) needs none; a game
started in a folder of its own (LAUNCHER_GAME_WORKDIR ./<folder>) needs
that folder.

  check_settings.py (--game-dir DIR | --zip FILE) --game-exe NAME [--map NAME] [--workdir ./FOLDER]
                    [--reserved PREFIX]
"""

import argparse
import difflib
import os
import sys
from pathlib import Path, PurePosixPath

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
import pack  # noqa: E402
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, END, END_SIG, CentralRecord, EndRecord, folded, limit_problem)

SHOWN_NAMES = 8


class Unfit(Exception):
    """The settings name a game that cannot be carried."""


def folder_entries(folder):
    """(The entry names pack.py gives the folder, folders ending in '/', the
    total size of its files)."""
    files, dirs = pack.folder_files(folder)
    size = 0
    for path in files.values():
        try:
            size += path.stat().st_size
        except OSError:
            pass   # the packer names the file it cannot read
    return list(dirs) + list(files), size


def archive_entries(path):
    """(The entry names in a ZIP file's central directory, the count its end
    record gives)."""
    with open(path, "rb") as f:
        length = f.seek(0, os.SEEK_END)
        if length < END.size:
            raise Unfit(f'LAUNCHER_PAYLOAD_ZIP "{path}" is not a ZIP archive')
        f.seek(length - END.size)
        end = EndRecord._make(END.unpack(f.read(END.size)))
        if end.signature != END_SIG:
            raise Unfit(f'LAUNCHER_PAYLOAD_ZIP "{path}" does not end with a ZIP '
                        "end-of-central-directory record (no archive comment, nothing after it)")
        f.seek(min(end.cd_start, length))
        directory = f.read(end.cd_size)
    names, pos = [], 0
    while pos + CENTRAL.size <= len(directory):
        record = CentralRecord._make(CENTRAL.unpack_from(directory, pos))
        if record.signature != CENTRAL_SIG:
            break
        start = pos + CENTRAL.size
        names.append(directory[start:start + record.name_len].decode("utf-8", "surrogateescape"))
        pos = start + record.name_len + record.extra_len + record.comment_len
    return names, end.entries


def key(name):
    """A name as Windows compares it, from the text pack.py would encode."""
    return folded(name.encode("utf-8", "surrogateescape")).decode("utf-8", "surrogateescape")


def nearest(want, files):
    """The names the packager may have meant by want: the same file name
    elsewhere (the folder given one level too high), names alike, then the
    files of the same kind in the folder it names."""
    by_key = {key(f): f for f in files}
    want_path = PurePosixPath(want.lower())
    same_name = [f for k, f in by_key.items() if k.rsplit("/", 1)[-1] == key(want_path.name)]
    alike = [by_key[k] for k in
             difflib.get_close_matches(key(want), list(by_key), n=SHOWN_NAMES, cutoff=0.6)]
    same_kind = sorted(f for f in files
                       if PurePosixPath(f.lower()).parent == want_path.parent
                       and PurePosixPath(f.lower()).suffix == want_path.suffix)
    found = list(dict.fromkeys(same_name + alike + same_kind))[:SHOWN_NAMES]
    return ", ".join(f'"{f}"' for f in found) if found else "none"


def find(setting, value, names, where):
    """Refuse a game whose entries lack the file that the setting names."""
    want = value.removeprefix("./")
    files = [n for n in names if not n.endswith("/")]
    if key(want) in {key(f) for f in files}:
        return
    if key(want + "/") in {key(n) for n in names}:
        raise Unfit(f'{setting} "{value}" is a folder in {where}, not a file')
    raise Unfit(f'{setting} "{value}" is not in {where} (names compared without regard to '
                f"case, as Windows does): set {setting} to its path inside it; "
                f"nearest names found: {nearest(want, files)}")


def find_folder(setting, value, names, where):
    """Refuse a working directory that is no folder of the game's entries."""
    want = value.removeprefix("./").rstrip("/")
    folders = set()
    for name in names:
        elements = name.rstrip("/").split("/")
        ends = len(elements) if name.endswith("/") else len(elements) - 1
        folders.update("/".join(elements[:i]) for i in range(1, ends + 1))
    if key(want) in {key(f) for f in folders}:
        return
    if key(want) in {key(n) for n in names}:
        raise Unfit(f'{setting} "{value}" is a file in {where}, not a folder')
    raise Unfit(f'{setting} "{value}" is not a folder in {where} (names compared without regard to '
                f"case, as Windows does): nearest folders found: {nearest(want, sorted(folders))}")


def refuse_reserved(names, reserved, where):
    """Refuse a game with a name the launcher writes for itself."""
    prefix = key(reserved)
    for name in names:
        if any(key(element).startswith(prefix) for element in name.split("/")):
            raise Unfit(f'"{name}" in {where} begins with "{reserved}", which the launcher '
                        "keeps for its install record and the files it writes beside their "
                        "place: rename it")


def check(game_dir, zip_path, game_exe, map_file, reserved=None, workdir=None):
    if game_dir is not None:
        setting, path = "LAUNCHER_GAME_DIR", Path(game_dir)
        if not path.exists():
            raise Unfit(f'{setting} "{path}": no such folder')
        if not path.is_dir():
            raise Unfit(f'{setting} "{path}" is not a folder (an archive goes in LAUNCHER_PAYLOAD_ZIP)')
        names, size = folder_entries(path)
        count, what = len(names), "its files (before compression) come to"
        where = f'the folder "{path}"'
    else:
        setting, path = "LAUNCHER_PAYLOAD_ZIP", Path(zip_path)
        if not path.exists():
            raise Unfit(f'{setting} "{path}": no such file')
        if not path.is_file():
            raise Unfit(f'{setting} "{path}" is not a file (a folder goes in LAUNCHER_GAME_DIR)')
        size, what = path.stat().st_size, "the archive is"
        problem = limit_problem(0, size, what)
        if problem:
            raise Unfit(f'{setting} "{path}": {problem}')
        names, count = archive_entries(path)
        count = max(count, len(names))
        where = f'the archive "{path}"'
    problem = limit_problem(count, size, what)
    if problem:
        raise Unfit(f'{setting} "{path}": {problem}')
    find("LAUNCHER_GAME_EXE", game_exe, names, where)
    if map_file:
        find("LAUNCHER_EPISODE_MAP", map_file, names, where)
    if workdir and workdir.startswith("./"):
        find_folder("LAUNCHER_GAME_WORKDIR", workdir, names, where)
    if reserved:
        refuse_reserved(names, reserved, where)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--game-dir", metavar="DIR")
    source.add_argument("--zip", metavar="FILE")
    ap.add_argument("--game-exe", required=True, metavar="NAME")
    ap.add_argument("--map", default="", metavar="NAME")
    ap.add_argument("--workdir", metavar="DIR")
    ap.add_argument("--reserved", metavar="PREFIX")
    args = ap.parse_args()
    try:
        check(args.game_dir, args.zip, args.game_exe, args.map, args.reserved, args.workdir)
    except Unfit as e:
        sys.exit(str(e))
    except OSError as e:
        sys.exit(f"{e.filename}: {e.strerror}")


if __name__ == "__main__":
    main()
