#!/usr/bin/env python3
"""Check the packager's settings when the build is configured.

The tag (LAUNCHER_TAG) must name a short folder, and be given with a game
of the packager's own; the launcher's file name (LAUNCHER_OUTPUT_NAME) must
be one Windows takes; the icon (LAUNCHER_ICON) an icon windres and Windows
take.  The folder (LAUNCHER_GAME_DIR) or archive (LAUNCHER_PAYLOAD_ZIP) must
be there, be walked without a broken link, hold the game's executable
(LAUNCHER_GAME_EXE), a program Windows starts, and its map
(LAUNCHER_EPISODE_MAP), have no name that the launcher keeps for
itself, and stay within what one launcher can carry.  Of
the game only names, sizes and the program's header are read, so that a
folder of 60,000 files is judged in a fraction of a second before anything
compiles; the archive's bytes are checked in full when it is built in
(check_archive.py).  What the configure should know of the folder (links
leading out of it, files left out) goes to the standard output.

A game started on no map (LAUNCHER_EPISODE_MAP empty) needs none; a game
started in a folder of its own (LAUNCHER_GAME_WORKDIR ./<folder>) needs
that folder. Each pattern of the player's files (LAUNCHER_PLAYER_FILES)
names at least one file, and none of them the executable.

  check_settings.py [--game-dir DIR [--exclude PATTERN]... | --zip FILE] --tag TAG
                    --game-exe NAME [--map NAME] [--workdir ./FOLDER] --output-name NAME
                    --icon ICO [--reserved PREFIX] [--player-file PATTERN]...
  check_settings.py --unknown NAME --known NAME...
"""

import argparse
import difflib
import os
import sys
import zipfile
from pathlib import Path, PurePosixPath
from typing import NamedTuple

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_files import PROGRAM_HEAD, icon_problem, program_problem  # noqa: E402
from game_folder import DEFAULT_EXCLUDE, Unwalkable, player_file_matcher, walk  # noqa: E402
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, END, END_SIG, MAX_TAG, CentralRecord, EndRecord, file_name_problem, folded,
    limit_problem, tag_problem, zip64_end)

SHOWN_NAMES = 8


class Unfit(Exception):
    """A setting that would fail the build or every player."""


def folder_entries(found):
    """(The entry names pack.py gives a walked folder, folders ending in '/',
    the total size of its files)."""
    return list(found.dirs) + list(found.files), sum(f.size for f in found.files.values())


def folder_notes(found):
    """What the configure says of a walked folder."""
    notes = [f'LAUNCHER_GAME_DIR: "{name}" is a link to "{target}", outside the game folder: '
             "packed from there" for name, target in found.outside]
    if found.left_out:
        names = [f'"{name}"' + (f" ({n} files)" if name.endswith("/") else "")
                 for name, n in found.left_out[:SHOWN_NAMES]]
        more = ", ..." if len(found.left_out) > SHOWN_NAMES else ""
        count = sum(n for _, n in found.left_out)
        notes.append(f"LAUNCHER_GAME_DIR: {count} file{'s' * (count != 1)} left out "
                     f"({', '.join(DEFAULT_EXCLUDE)} and LAUNCHER_GAME_EXCLUDE): {', '.join(names)}{more}")
    return notes


def archive_entries(path):
    """The entry names in a ZIP file's central directory, found by its end
    record or by the ZIP64 end record its locator points to."""
    with open(path, "rb") as f:
        length = f.seek(0, os.SEEK_END)
        if length < END.size:
            raise Unfit(f'LAUNCHER_PAYLOAD_ZIP "{path}" is not a ZIP archive')
        f.seek(length - END.size)
        end = EndRecord._make(END.unpack(f.read(END.size)))
        if end.signature != END_SIG:
            raise Unfit(f'LAUNCHER_PAYLOAD_ZIP "{path}" does not end with a ZIP '
                        "end-of-central-directory record (no archive comment, nothing after it)")
        end = zip64_end(f, length - END.size) or end
        f.seek(min(end.cd_start, length))
        directory = f.read(min(end.cd_size, length))
    names, pos = [], 0
    while pos + CENTRAL.size <= len(directory):
        record = CentralRecord._make(CENTRAL.unpack_from(directory, pos))
        if record.signature != CENTRAL_SIG:
            break
        start = pos + CENTRAL.size
        names.append(directory[start:start + record.name_len].decode("utf-8", "surrogateescape"))
        pos = start + record.name_len + record.extra_len + record.comment_len
    return names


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


def find(setting, value, names, where, folder=None):
    """The entry name of the file that the setting names; a game without it
    is refused, saying what to do. A folder (folder, when the game is one)
    with the file in several of its folders is one level too high: the
    game's versions side by side, say, which the nearest names would have
    shipped together."""
    if "\\" in value:
        raise Unfit(f'{setting} "{value}" has a backslash: write "/" between folders, as in '
                    f'"{value.replace(chr(92), "/")}"')
    want = value.removeprefix("./")
    files = [n for n in names if not n.endswith("/")]
    found = {key(f): f for f in files}.get(key(want))
    if found is not None:
        return found
    if key(want + "/") in {key(n) for n in names}:
        raise Unfit(f'{setting} "{value}" is a folder in {where}, not a file')
    below = sorted({f.split("/", 1)[0] for f in files if "/" in f and key(f.split("/", 1)[1]) == key(want)})
    if folder is not None and len(below) > 1:
        raise Unfit(f'{setting} "{value}" is not in {where}, but in each of its folders '
                    + ", ".join(f'"{b}"' for b in below) + ": give the folder that holds one game as "
                    f'LAUNCHER_GAME_DIR, like "{Path(folder) / below[0]}", not a folder above it')
    what_to_do = f"set {setting} to its path inside it"
    if setting == "LAUNCHER_EPISODE_MAP":
        what_to_do += ", or leave it empty for a game that takes no map"
    raise Unfit(f'{setting} "{value}" is not in {where} (names compared without regard to '
                f"case, as Windows does): {what_to_do}; "
                f"nearest names found: {nearest(want, files)}")


def check_player_files(patterns, names, game_exe, where):
    """Each pattern of LAUNCHER_PLAYER_FILES names files of the game, and
    none of them is its executable, which every update must bring."""
    files = [n for n in names if not n.endswith("/")]
    exe = key(game_exe.removeprefix("./"))
    for pattern in patterns:
        bare = pattern.removeprefix("./")
        if not bare or bare.startswith("/") or "\\" in bare or ".." in bare.split("/"):
            raise Unfit(f'LAUNCHER_PLAYER_FILES: "{pattern}" is no pattern of names inside the install directory: '
                        "give them relative to it, '/' between folders, like config/*.ini or saves/**")
        matches = player_file_matcher([pattern])
        found = [f for f in files if matches(f)]
        if not found:
            raise Unfit(f'LAUNCHER_PLAYER_FILES: "{pattern}" names no file in {where} (names relative to the '
                        f"install directory, compared without regard to case): nearest names found: "
                        f"{nearest(bare, files)}")
        if any(key(f) == exe for f in found):
            raise Unfit(f'LAUNCHER_PLAYER_FILES: "{pattern}" takes in the game executable {game_exe}, which every '
                        "update must bring: name the player's files only")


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


def check_tag(tag, source):
    """source: the setting that gives the packager's game, or None for the demo."""
    if not tag and source:
        raise Unfit(f"LAUNCHER_TAG is required with {source}: give the game a tag of its own "
                    f"(ASCII letters, digits, - and _, at most {MAX_TAG}), which names its install "
                    "folder ./!<tag>_data/; two games of one tag started in one folder would share it")
    problem = tag and tag_problem(tag)
    if problem:
        raise Unfit(f'LAUNCHER_TAG "{tag}" {problem}: choose another')


def check_output_name(name):
    problem = file_name_problem(name)
    if ";" in name:
        problem = "holds ';', which CMake takes for a list separator"
    if problem:
        raise Unfit(f'LAUNCHER_OUTPUT_NAME "{name}" {problem}: give the launcher\'s file name, '
                    'like MyGame (".exe" is added when it does not end in it)')


def check_icon(icon):
    path = Path(icon)
    problem = icon_problem(path) if path.is_file() else "is no file"
    if problem:
        raise Unfit(f'LAUNCHER_ICON "{icon}" {problem}: give an icon file (.ico)')


def check_program(value, head):
    problem = program_problem(head)
    if problem:
        raise Unfit(f'LAUNCHER_GAME_EXE "{value}" {problem}: set LAUNCHER_GAME_EXE to the game\'s '
                    "own .exe")


class Game(NamedTuple):
    """A game as the check sees it, from its folder or its archive."""
    setting: str      # that gives it
    path: Path
    names: list       # its entry names, folders' ending in '/'
    size: int         # what the size limit weighs
    what: str         # the words before the size in a message
    where: str
    walked: object    # the folder's Walk; None for an archive


def folder_game(game_dir, exclude):
    setting, path = "LAUNCHER_GAME_DIR", Path(game_dir)
    if not path.exists():
        raise Unfit(f'{setting} "{path}": no such folder')
    if not path.is_dir():
        raise Unfit(f'{setting} "{path}" is not a folder (an archive goes in LAUNCHER_PAYLOAD_ZIP)')
    try:
        found = walk(path, exclude)
    except Unwalkable as e:
        raise Unfit(f"{setting}: {e}: remove the link or make it lead to what the game needs") from None
    names, size = folder_entries(found)
    return Game(setting, path, names, size, "its files (before compression) come to",
                f'the folder "{path}"', found)


def archive_game(zip_path):
    setting, path = "LAUNCHER_PAYLOAD_ZIP", Path(zip_path)
    if not path.exists():
        raise Unfit(f'{setting} "{path}": no such file')
    if not path.is_file():
        raise Unfit(f'{setting} "{path}" is not a file (a folder goes in LAUNCHER_GAME_DIR)')
    size, what = path.stat().st_size, "the archive is"
    problem = limit_problem(size, what)
    if problem:
        raise Unfit(f'{setting} "{path}": {problem}')
    return Game(setting, path, archive_entries(path), size, what, f'the archive "{path}"', None)


def program_head(game, name):
    """The first bytes of the game's entry name, or None when they cannot be
    read from the archive: check_archive.py then says why, in the build."""
    if game.walked:
        with open(game.walked.files[name].path, "rb") as f:
            return f.read(PROGRAM_HEAD)
    try:
        with zipfile.ZipFile(game.path) as z, z.open(name) as f:
            return f.read(PROGRAM_HEAD)
    except (zipfile.BadZipFile, KeyError, NotImplementedError, OSError, EOFError):
        return None


def check(game_dir, zip_path, game_exe, map_file, reserved=None, exclude=(), workdir=None, player_files=()):
    """Check the game's folder or archive; return what the configure should say of it."""
    game = folder_game(game_dir, exclude) if game_dir is not None else archive_game(zip_path)
    problem = limit_problem(game.size, game.what)
    if problem:
        raise Unfit(f'{game.setting} "{game.path}": {problem}')
    folder = game_dir if game_dir is not None else None
    program = find("LAUNCHER_GAME_EXE", game_exe, game.names, game.where, folder)
    if map_file:
        find("LAUNCHER_EPISODE_MAP", map_file, game.names, game.where, folder)
    if workdir and workdir.startswith("./") and workdir != "./":
        find_folder("LAUNCHER_GAME_WORKDIR", workdir, game.names, game.where)
    head = program_head(game, program)
    if head is not None:
        check_program(game_exe, head)
    if reserved:
        refuse_reserved(game.names, reserved, game.where)
    check_player_files(player_files, game.names, game_exe, game.where)
    return folder_notes(game.walked) if game.walked else []


def setting_stem(name):
    return name.upper().removeprefix("LAUNCHER_")


def unknown_problem(name, known):
    """What to say of a LAUNCHER_* variable that no setting declares."""
    def alike(setting):
        return difflib.SequenceMatcher(None, setting_stem(name), setting_stem(setting)).ratio()
    nearest = sorted(known, key=alike, reverse=True)[:3]
    return (f"{name} is not a setting of the launcher (misspelt?); the nearest are "
            f"{', '.join(nearest)}. It is dropped from the cache: configure again with the right name")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = ap.add_mutually_exclusive_group()
    source.add_argument("--game-dir", metavar="DIR")
    source.add_argument("--zip", metavar="FILE")
    ap.add_argument("--exclude", action="append", default=[], metavar="PATTERN")
    ap.add_argument("--tag", default="")
    ap.add_argument("--game-exe", metavar="NAME")
    ap.add_argument("--map", default="", metavar="NAME")
    ap.add_argument("--workdir", metavar="DIR")
    ap.add_argument("--output-name", metavar="NAME")
    ap.add_argument("--icon", metavar="ICO")
    ap.add_argument("--reserved", metavar="PREFIX")
    ap.add_argument("--player-file", action="append", default=[], metavar="PATTERN")
    ap.add_argument("--unknown", action="append", default=[], metavar="NAME")
    ap.add_argument("--known", action="append", default=[], metavar="NAME")
    args = ap.parse_args()
    if args.unknown:
        sys.exit("\n".join(unknown_problem(name, args.known) for name in args.unknown))
    try:
        check_tag(args.tag, "LAUNCHER_GAME_DIR" if args.game_dir else "LAUNCHER_PAYLOAD_ZIP" if args.zip else None)
        check_output_name(args.output_name)
        check_icon(args.icon)
        if args.game_dir or args.zip:
            notes = check(args.game_dir, args.zip, args.game_exe, args.map, args.reserved, args.exclude,
                          args.workdir, args.player_file)
            print("".join(f"{note}\n" for note in notes), end="")
    except Unfit as e:
        sys.exit(str(e))
    except OSError as e:
        sys.exit(f"{e.filename}: {e.strerror}")


if __name__ == "__main__":
    main()
