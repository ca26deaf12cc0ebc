#!/usr/bin/env python3
"""The two halves of bench/packing: a game folder of about 1.5 GB, and the
rounds that pack it with payload/pack.py on every CPU, on one, and with
zip -6 -r, under GNU time.

    packing.py folder --bytes N DIR
    packing.py run --runs N --folder DIR --out DIR --md FILE --json FILE

Run by bench/packing, which says what it needs and deletes the folder and
the archives when it ends.  Standard library only.
"""

import argparse
import math
import os
import platform
import random
import struct
import subprocess
import sys
import time
import zipfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import PACK, MiB, mark, median, spread  # noqa: E402

SEED = "packing"
POOL = 4 * MiB     # each kind of compressible data is cut from a pool this big

# What a game of 1.5 GB holds (kind of data, name of the i-th file, count,
# least and most bytes at 1.5 GB): three quarters noise in files the packer
# stores (music, sounds, textures), the rest data it deflates (speech as
# PCM, levels and the executable as binary tables, scripts and text).
KINDS = [
    ("noise", "sound/music/theme {:02d}.ogg", 36, 6_000_000, 20_000_000),
    ("noise", "sound/sfx/set {:02d}/sfx {:03d}.ogg", 500, 20_000, 600_000),
    ("noise", "textures/set {:02d}/tex {:03d}.png", 700, 50_000, 1_500_000),
    ("pcm", "sound/voice/line {:03d}.wav", 120, 200_000, 2_000_000),
    ("table", "data/levels/level {:02d}.dat", 60, 200_000, 4_000_000),
    ("table", "data/common {:02d}.pak", 2, 20_000_000, 30_000_000),
    ("table", "game {}.exe", 1, 12_000_000, 12_000_000),
    ("text", "scripts/mod {:02d}/part {:03d}.lua", 1000, 1_000, 40_000),
    ("text", "text/lang {:02d}/strings {:03d}.txt", 400, 2_000, 100_000),
    ("text", "data/tables/table {:03d}.csv", 180, 1_000, 60_000),
]
FULL = 1_500_000_000
PER_FOLDER = 50


def names(pattern, count):
    if pattern.count("{") == 1:
        return [pattern.format(i) for i in range(count)]
    return [pattern.format(i // PER_FOLDER, i) for i in range(count)]


def text_pool(rng):
    """Words as scripts and strings have them: a vocabulary of a few
    thousand, the common ones far more often, in lines of a few words."""
    letters = "etaoinshrdlucmfwypvbgkqjxz"
    vocab = ["".join(rng.choices(letters, weights=range(26, 0, -1), k=rng.randint(2, 10)))
             for _ in range(4000)]
    weights = [1 / (rank + 1) for rank in range(len(vocab))]
    words = rng.choices(vocab, weights, k=POOL // 5)
    lines, i = [], 0
    while i < len(words):
        n = rng.randint(3, 14)
        lines.append("    " * rng.randint(0, 3) + " ".join(words[i:i + n]))
        i += n
    return ("\n".join(lines) + "\n").encode()[:POOL]


def pcm_pool(rng):
    """16-bit stereo: a few tones that drift, and a little noise."""
    out = bytearray()
    tones = [(rng.uniform(80, 900), rng.uniform(0.1, 0.3)) for _ in range(3)]
    for i in range(POOL // 4):
        if i % 4096 == 0:
            tones = [(f * rng.uniform(0.97, 1.03), a) for f, a in tones]
        t = i / 44100
        v = sum(a * math.sin(2 * math.pi * f * t) for f, a in tones)
        left = int(v * 20000) + rng.randint(-40, 40)
        out += struct.pack("<hh", left, (left * 3) // 4 + rng.randint(-40, 40))
    return bytes(out)


def table_pool(rng):
    """Records as levels and programs hold them: counters, smooth floats,
    a few flags and kinds, padding."""
    out = bytearray()
    x = y = z = 0.0
    for i in range(POOL // 32):
        x, y, z = x + rng.uniform(-1, 1), y + rng.uniform(-1, 1), z + rng.uniform(-0.1, 0.1)
        out += struct.pack("<IfffHHI8x", i, x, y, z, rng.choice((0, 1, 1, 3, 16)),
                           rng.randrange(40), rng.choice((0, 0, 0, 7, 255)))
    return bytes(out)


def cut(pool, rng, size):
    """size bytes of pool from a random place, going round: repeats lie a
    pool apart, beyond deflate's 32 KiB window."""
    start = rng.randrange(len(pool))
    doubled = pool + pool
    parts, left = [], size
    while left:
        n = min(left, len(pool))
        parts.append(doubled[start:start + n])
        left -= n
    return b"".join(parts)


def make_folder(a):
    rng = random.Random(SEED)
    pools = {"text": text_pool(rng), "pcm": pcm_pool(rng), "table": table_pool(rng)}
    files = []
    for kind, pattern, count, least, most in KINDS:
        files += [(kind, name, rng.randint(least, most)) for name in names(pattern, count)]
    # Scaled to the size asked for, exactly.
    scale = a.bytes / sum(size for _, _, size in files)
    sizes = [max(1, int(size * scale)) for _, _, size in files]
    sizes[0] += a.bytes - sum(sizes)
    for (kind, name, _), size in zip(files, sizes):
        path = a.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            if kind == "noise":
                for left in range(size, 0, -POOL):
                    f.write(rng.randbytes(min(left, POOL)))
            else:
                f.write(cut(pools[kind], rng, size))
    # Written back now, not while a contender runs.
    os.sync()
    stored = sum(s for (k, _, _), s in zip(files, sizes) if k == "noise")
    print(f"packing: {a.dir}: {len(files):,} files, {sum(sizes):,} bytes, "
          f"{stored:,} of them noise the packer stores")


# -- the rounds --

def timed(args, cwd=None):
    """Run args under GNU time: (wall seconds, CPU seconds, peak kB)."""
    r = subprocess.run(["/usr/bin/time", "-v", *args], cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode:
        sys.exit(f"packing: {' '.join(map(str, args))} failed:\n{r.stderr}")
    used = benchlib.gnu_time(r.stderr)
    return used["wall"], used["user"] + used["sys"], used["max_rss_kb"]


def run(a):
    files = sum(len(names) for _, _, names in os.walk(a.folder))
    cpus = len(os.sched_getaffinity(0))
    digests = set()

    def contender(name, args, kind):
        def measure():
            out = a.out / f"{kind}.zip"
            out.unlink(missing_ok=True)
            before = os.getloadavg()[0]
            if kind == "zip":
                wall, cpu, peak_kb = timed([*args, out, "."], cwd=a.folder)
            else:
                wall, cpu, peak_kb = timed([*args, a.folder, out])
            # A contender that left out files, or a pack.py on some number
            # of threads that gave other bytes, must not look fast.
            with zipfile.ZipFile(out) as z:
                packed = sum(not i.is_dir() for i in z.infolist())
            if packed != files:
                sys.exit(f"packing: {name}: {packed} files in the archive, {files} in the folder")
            if kind == "pack":
                digests.add(benchlib.sha256(out))
                if len(digests) > 1:
                    sys.exit(f"packing: {name} gave other bytes than pack.py before it")
            figures = {"wall": wall, "cpu": cpu, "peak_kb": peak_kb, "load_before": before,
                       "archive_bytes": out.stat().st_size}
            out.unlink()
            print(f"packing: {name}: {wall:.1f} s, {peak_kb / 1024:.0f} MiB peak (load {before:.1f})", flush=True)
            return figures
        return name, measure

    contenders = [
        contender(f"pack.py, {cpus} threads (every CPU)", [sys.executable, "-B", PACK], "pack"),
        contender("pack.py --jobs 1", [sys.executable, "-B", PACK, "--jobs", "1"], "pack"),
        contender("zip -6 -r", ["zip", "-6", "-r", "-q"], "zip"),
    ]
    # No warm-up round: the folder was written just before, and a round
    # takes minutes. Each contender goes first in turn, so that none always
    # finds the disk still busy with the archive before it.
    line = lambda results: ", ".join(f"{name} {runs[-1]['wall']:.1f} s" for name, runs in results.items())  # noqa: E731
    results = benchlib.rounds(contenders, a.runs, line, warm_up=False)
    return results, files, digests.pop()


def table(a, results, files, digest, load_before, load_after):
    def med(name, key):
        return median(results[name], key)

    parallel, single, zipped = results
    rows = [[name, spread(runs, "wall", digits=1), f"{med(name, 'cpu'):.1f} s",
             f"{med(name, 'peak_kb') / 1024:.0f} MiB", f"{runs[0]['archive_bytes']:,} bytes",
             benchlib.ratio(med(name, "wall"), med(zipped, "wall")), f"{med(name, 'load_before'):.1f}"]
            for name, runs in results.items()]
    ratio = med(parallel, "wall") / med(single, "wall")
    rows.append(["every CPU / --jobs 1, wall time", f"{ratio:.2f} ({mark(ratio < 0.5)}: goal well under 0.5)",
                 *[""] * 5])
    size = sum(f.stat().st_size for f in a.folder.rglob("*") if f.is_file())
    head = ["", f"wall time, median of {a.runs} (min–max)", "CPU time, user + system",
            "peak memory (maximum resident set size)", "archive", "wall time / zip's", "load (1 min) before"]
    return (f"# Packing a game of {size / 1e9:.1f} GB\n\n"
            f"Folder: {files:,} files, {size:,} bytes. pack.py gave the same archive on every run, SHA-256 "
            f"{digest}. {os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} of them this run's; Python "
            f"{platform.python_version()}, zlib {zlib.ZLIB_RUNTIME_VERSION}. pack.py deflates at level 9 "
            "and stores .ogg and .png; zip deflates everything at level 6, storing what does not "
            "shrink.\n\n"
            f"uptime before: {load_before}  \nuptime after: {load_after}\n\n" + benchlib.markdown(head, rows))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    fo = sub.add_parser("folder")
    fo.add_argument("--bytes", type=int, default=FULL)
    fo.add_argument("dir", type=Path)
    ru = sub.add_parser("run")
    ru.add_argument("--runs", type=int, default=3)
    benchlib.path_arguments(ru, "folder", "out", "md", "json")
    a = p.parse_args()
    if a.what == "folder":
        make_folder(a)
        return
    load = lambda: subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()  # noqa: E731
    before = load()
    started = time.monotonic()
    results, files, digest = run(a)
    after = load()
    benchlib.save_runs(a, {"runs": a.runs, "files": files, "sha256": digest, "load_before": before,
                           "load_after": after, "seconds": time.monotonic() - started, "results": results})
    benchlib.show_table(a, table(a, results, files, digest, before, after))


if __name__ == "__main__":
    main()
