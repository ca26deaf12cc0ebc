#!/usr/bin/env python3
"""Generate a benchmark archive shaped like the packaged game's.

The launcher's unpacking speed depends on the number of entries, on how
they are split between stored and deflated data and on the total size, so
those follow the real game archive: 2112 entries (18 directories, 587
stored files, 1507 deflated files), about 23.5 MB, with the game at entry
2005 and the map last.  The content is noise from a fixed seed, shaped so
that deflate has real work to do.
"""

import argparse
import random
import sys
from pathlib import Path

sys.dont_write_bytecode = True   # build tools leave the source tree as it was
sys.path.insert(0, str(Path(__file__).resolve().parent))
import pack  # noqa: E402
from pack import DEFLATED, STORED  # noqa: E402

TARGET_SIZE = 23_500_000

GRAPHICS_FOLDERS = [
    "actors", "backdrops", "effects", "fonts", "hud", "items", "menu art",
    "portraits", "props", "sky boxes", "terrain", "tiles", "ui panels",
    "water", "weapons", "world map",
]
IMAGES = 1980
PNG_IMAGES = 517
SOUNDS = 93
OGG_SOUNDS = 61
SOUND_KINDS = ["ambient", "door", "footstep", "pickup", "splash", "ui click", "voice"]
TRACKS = 9


def textured(rng, size, width=None, cut=None):
    """Rows of noise, each a copy of the last with a stretch made new.

    Compresses by roughly 2:1 to 4:1 depending on the share that changes,
    and is cheap to make and to deflate.
    """
    width = width or rng.choice((192, 256, 384, 512))
    cut = cut or rng.randint(width // 5, width // 2)
    row = bytearray(rng.randbytes(width))
    out = bytearray()
    while len(out) < size:
        k = rng.randrange(width - cut + 1)
        row[k:k + cut] = rng.randbytes(cut)
        out += row
    return bytes(out[:size])


def with_magic(magic, body):
    return magic + body[len(magic):]


def graphics(rng):
    entries = [
        ("graphics/palettes.pal", textured(rng, 48_000), DEFLATED),
        ("graphics/sprite index.txt", textured(rng, 36_000, 128, 24), DEFLATED),
        ("graphics/atlas layout.dat", textured(rng, 60_000), DEFLATED),
    ]
    png = set(rng.sample(range(IMAGES), PNG_IMAGES))
    image = 0
    for f, folder in enumerate(GRAPHICS_FOLDERS):
        entries.append((f"graphics/{folder}/", None, STORED))
        stem = folder.split()[0][:6]
        count = IMAGES * (f + 1) // len(GRAPHICS_FOLDERS) - IMAGES * f // len(GRAPHICS_FOLDERS)
        for i in range(count):
            if image in png:
                name, method = f"{stem} {i:03d}.png", STORED
                data = with_magic(b"\x89PNG\r\n\x1a\n", rng.randbytes(rng.randint(2_000, 20_000)))
            else:
                ext = rng.choice((".bmp", ".tga", ".dat"))
                name, method = f"{stem}_{i:03d}{ext}", DEFLATED
                data = with_magic(b"BM" if ext == ".bmp" else b"\0\0\2",
                                  textured(rng, rng.randint(4_000, 16_000)))
            entries.append((f"graphics/{folder}/{name}", data, method))
            image += 1
    return entries


def root(rng, game_exe):
    # Noise named like a library the system itself loads would be found in
    # the game's folder first and break the game's start: Wine's user32
    # loads zlib1.dll, for one.
    dlls = [("SDL2.dll", 900_000), ("SDL2_mixer.dll", 400_000),
            ("libogg-0.dll", 120_000), ("libvorbis-0.dll", 110_000)]
    entries = [(name, with_magic(b"MZ", textured(rng, size)), DEFLATED) for name, size in dlls]
    entries.append(("vant.ico", textured(rng, 70_000, 256, 48), DEFLATED))
    if game_exe is None:
        game_exe = with_magic(b"MZ", textured(rng, 1_500_000))
    entries.append(("vant.exe", game_exe, DEFLATED))
    return entries


def sound(rng):
    ogg = set(rng.sample(range(SOUNDS), OGG_SOUNDS))
    entries = []
    for i in range(SOUNDS):
        kind = SOUND_KINDS[i % len(SOUND_KINDS)]
        if i in ogg:
            data = with_magic(b"OggS", rng.randbytes(rng.randint(20_000, 80_000)))
            entries.append((f"sound/{kind} {i:02d}.ogg", data, STORED))
        else:
            data = with_magic(b"RIFF", textured(rng, rng.randint(30_000, 90_000)))
            entries.append((f"sound/{kind}_{i:02d}.wav", data, DEFLATED))
    return entries


def map_text(rng):
    rows = ["".join(rng.choice("....~~#*") for _ in range(120)) for _ in range(80)]
    return ("name Quillmarsh\nsize 120 80\nstart 2 5\nlayout\n" + "\n".join(rows) + "\n").encode()


def build(seed, game_exe=None):
    """The archive's records, in order, sized to TARGET_SIZE."""
    rng = random.Random(seed)
    top = "worlds/Quillmarsh/"
    head = graphics(rng) + root(rng, game_exe) + sound(rng)
    head += [
        (top, None, STORED),
        (top + "settings.cfg", b"title = Quillmarsh\nmap = Quillmarsh.map\nmusic = music\n",
         DEFLATED),
        (top + "music/", None, STORED),
    ]
    tail = [
        (top + "music/folder.cfg", b"shuffle = 0\nvolume = 80\n", DEFLATED),
        (top + "Quillmarsh.map", map_text(rng), DEFLATED),
    ]
    head = [pack.prepare(*e) for e in head]
    tail = [pack.prepare(*e) for e in tail]

    # The music is stored, so its size is exact: it takes up whatever the
    # rest leaves of the target, which keeps the total steady whichever
    # game executable is packed.
    names = [f"{top}music/track {i + 1:02d}.ogg" for i in range(TRACKS)]
    empty = [pack.prepare(n, b"", STORED) for n in names]
    budget = max(TRACKS * 1000, TARGET_SIZE - pack.archive_size(head + tail + empty))
    weights = [rng.uniform(0.7, 1.3) for _ in names]
    sizes = [int(budget * w / sum(weights)) for w in weights]
    sizes[-1] += budget - sum(sizes)
    tracks = [pack.prepare(n, with_magic(b"OggS", rng.randbytes(s)), STORED)
              for n, s in zip(names, sizes)]
    return head + tracks + tail


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", metavar="OUT_ZIP")
    ap.add_argument("--game-exe", metavar="FILE", type=Path,
                    help="pack this file as vant.exe instead of a generated stand-in")
    ap.add_argument("--seed", type=int, default=2112)
    args = ap.parse_args()
    try:
        exe = args.game_exe.read_bytes() if args.game_exe else None
        pack.write_records(args.out, build(args.seed, exe))
    except (ValueError, OSError) as e:
        sys.exit(f"make_bench_archive.py: {e}")


if __name__ == "__main__":
    main()
