#!/usr/bin/env python3
"""The second version of the benchmark archive, and the timed half of
bench/update: runs the contenders under Wine, round by round, checks what
each one left, and writes the table.

    update.py archive V1_ZIP V2_ZIP   write version 2, made from version 1
    update.py run ...                 the rounds, the checks and the table

Run by bench/update, which builds the launchers, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  Standard library only.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import zipfile
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(0, str(here.parent / "payload"))
import pack  # noqa: E402
from install import DATA, GAME_ENV, MAP, TAG, Bench  # noqa: E402
from zip_format import DEFLATED, LOCAL  # noqa: E402

TEMP = f"~{TAG}_temp"
RECORD = f"~{TAG}_record"
GAME = "vant.exe"
ADDED = "worlds/Quillmarsh/patch notes.txt"
# Later starts differ by a few milliseconds in spans that vary by tens:
# each round takes this many of each, on and off in turn.
LATER_STARTS = 10


# -- version 2 of the archive --

def raw_records(path):
    """The archive's entries as pack.Records, their data as stored: copied,
    not deflated again, so every entry left alone keeps its bytes."""
    raw = Path(path).read_bytes()
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    records = []
    for info in infos:
        _, _, flags, method, _, _, crc, csize, size, name_len, extra_len = LOCAL.unpack_from(raw, info.header_offset)
        start = info.header_offset + LOCAL.size
        name = raw[start:start + name_len]
        data = start + name_len + extra_len
        records.append(pack.Record(name, method, crc, size, raw[data:data + csize], name.endswith(b"/"), flags))
    return records, infos


def make_version_2(v1, out):
    """One file changed, one added, one removed; the rest as in v1.  The
    changed file keeps its size, so only its CRC-32 tells it apart."""
    records, infos = raw_records(v1)
    with zipfile.ZipFile(v1) as z:
        files = [k for k, i in enumerate(infos) if not i.is_dir() and i.filename not in (GAME, MAP)]
        changed, removed = files[len(files) // 2], files[len(files) // 3]
        data = bytearray(z.read(infos[changed]))
    data[:64] = bytes(b ^ 0xFF for b in data[:64])
    records[changed] = pack.prepare(infos[changed].filename, bytes(data), infos[changed].compress_type)
    notes = b"Version 2\n\n" + b"The marsh tiles were drawn again.\n" * 40
    records.insert(len(records) - 1, pack.prepare(ADDED, notes, DEFLATED))   # the map stays last
    del records[removed]
    pack.write_records(out, records)


def differences(v1, v2):
    """(changed, added, removed) file names from v1 to v2."""
    def files(path):
        with zipfile.ZipFile(path) as z:
            return {i.filename: (i.file_size, i.CRC) for i in z.infolist() if not i.is_dir()}
    old, new = files(v1), files(v2)
    return (sorted(n for n in old.keys() & new.keys() if old[n] != new[n]),
            sorted(new.keys() - old.keys()), sorted(old.keys() - new.keys()))


# -- the run --

class TempWatch:
    """When the launcher's temporary archive appears and goes again, as
    polled from outside, in seconds since spawn."""

    def __init__(self, work):
        self.path = work / TEMP
        self.appeared = self.gone = None

    def __call__(self, t):
        there = self.path.exists()
        if there and self.appeared is None:
            self.appeared = t
        elif not there and self.appeared is not None and self.gone is None:
            self.gone = t


class UpdateBench(Bench):
    def __init__(self, a):
        super().__init__(a)
        with zipfile.ZipFile(a.archive) as z:
            infos = z.infolist()
        self.files = [(i.filename, i.file_size, i.CRC) for i in infos if not i.is_dir()]
        self.dirs = {i.filename.rstrip("/") for i in infos if i.is_dir()}
        self.dirs |= {"/".join(n.split("/")[:k]) for n, _, _ in self.files for k in range(1, n.count("/") + 1)}
        self.sha = {v: hashlib.sha256(Path(v).read_bytes()).hexdigest() for v in (a.v1, a.archive)}
        self.later_on = a.out / "later-on"
        self.later_off = a.out / "later-off"
        self.round = 0

    # -- checks: a launcher that left the wrong files must not look fast --

    def check_install(self, work, who, recorded):
        """Exactly version 2's files and folders, the record with the
        update on, and nothing beside the install directory."""
        left = sorted(p.name for p in work.iterdir())
        if left != [DATA]:
            sys.exit(f"update: {who} left {left} in its working directory, not only {DATA}")
        data = work / DATA
        found, dirs = {}, set()
        for dirpath, dirnames, names in os.walk(data):
            rel = Path(dirpath).relative_to(data)
            dirs.update((rel / d).as_posix() for d in dirnames)
            found.update(((rel / n).as_posix(), Path(dirpath, n)) for n in names)
        expected = {n for n, _, _ in self.files} | ({RECORD} if recorded else set())
        missing, extra = sorted(expected - set(found)), sorted(set(found) - expected)
        if missing or extra or dirs != self.dirs:
            sys.exit(f"update: {who} left {len(found)} files in {data}, not {len(expected)}"
                     f" (missing {missing[:3]}, extra {extra[:3]}, folders {sorted(dirs ^ self.dirs)[:3]})")
        for name, size, crc in self.files:
            content = found[name].read_bytes()
            if (len(content), zlib.crc32(content)) != (size, crc):
                sys.exit(f"update: {who} left {name} wrong")
        if recorded:
            lines = (data / RECORD).read_text(encoding="utf-8").splitlines()
            if lines != self.record_lines(self.a.archive) + [f"{c:08x} {s} {n}" for n, s, c in self.files]:
                sys.exit(f"update: after {who} the record does not list version 2: {lines[:2]}")

    def record_lines(self, archive):
        return [f"install record 1 {self.sha[archive]}"]

    # -- starts --

    def start(self, launcher, work, who, watch=None):
        record = self.fresh("game").with_suffix(".record")
        first, end, _ = self.spawn([self.a.wine, str(launcher)], work, record, GAME_ENV, watch)
        if first is None:
            sys.exit(f"update: {who} ended and the game never wrote a line")
        self.check_record(record, who)
        return {"first_line": first, "exit": end}

    def install(self, launcher, archive, work, who):
        """An untimed first start that leaves the game installed."""
        work.mkdir(parents=True)
        self.start(launcher, work, who)
        record = work / DATA / RECORD
        lines = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
        if archive and lines[:1] != self.record_lines(archive):
            sys.exit(f"update: {who} did not record its archive: {lines[:1]}")

    def phased(self, launcher, work, who):
        """A start that goes through the temporary archive, with its phases."""
        watch = TempWatch(work)
        figures = self.start(launcher, work, who, watch)
        if watch.appeared is None:
            sys.exit(f"update: {who}: {TEMP} was never seen")
        gone = figures["first_line"] if watch.gone is None else watch.gone
        figures.update(to_temp=watch.appeared, in_temp=gone - watch.appeared,
                       to_game=figures["first_line"] - gone)
        return figures

    # -- the contenders; each returns {result: [figures, ...]} for this round --

    def update(self):
        work = self.fresh("update")
        self.install(self.a.launcher_v1, self.a.v1, work, "version 1")
        figures = self.phased(self.a.launcher_on, work, "the update")
        self.check_install(work, "the update", recorded=True)
        return {"update": [figures]}

    def first_start(self, update):
        """Version 2 in an empty folder, with the setting on or off."""
        key, who = ("first_on", "a first start, update on") if update else ("first_off", "a first start, update off")
        work = self.fresh(key.replace("_", "-"))
        work.mkdir(parents=True)
        figures = self.start(self.a.launcher_on if update else self.a.launcher_off, work, who)
        self.check_install(work, who, recorded=update)
        return {key: [figures]}

    def first_on(self):
        return self.first_start(True)

    def first_off(self):
        return self.first_start(False)

    def check_only(self):
        work = self.fresh("check-only")
        self.install(self.a.launcher_on, self.a.archive, work, "version 2")
        (work / DATA / RECORD).unlink()
        figures = self.phased(self.a.launcher_on, work, "the check")
        self.check_install(work, "the check", recorded=True)
        return {"check_only": [figures]}

    def later(self):
        """Later starts, on and off in turn, each round the other first."""
        starts = [("later_on", self.a.launcher_on, self.later_on),
                  ("later_off", self.a.launcher_off, self.later_off)]
        if self.round % 2:
            starts.reverse()
        results = {name: [] for name, _, _ in starts}
        for _ in range(LATER_STARTS):
            for name, launcher, work in starts:
                record = work / DATA / RECORD
                before = record.stat().st_mtime_ns if record.exists() else None
                watch = TempWatch(work)
                who = f"a later start ({name})"
                results[name].append(self.start(launcher, work, who, watch))
                after = record.stat().st_mtime_ns if record.exists() else None
                if watch.appeared is not None or before != after:
                    sys.exit(f"update: {who} installed again")
        return results

    def run(self):
        for path in (self.runs_dir, self.later_on, self.later_off):
            shutil.rmtree(path, ignore_errors=True)
        self.runs_dir.mkdir(parents=True)
        keeper = self.start_keeper()
        try:
            self.install(self.a.launcher_on, self.a.archive, self.later_on, "version 2, update on")
            self.check_install(self.later_on, "version 2, update on", recorded=True)
            self.install(self.a.launcher_off, None, self.later_off, "version 2, update off")
            self.check_install(self.later_off, "version 2, update off", recorded=False)

            contenders = [self.update, self.first_on, self.first_off, self.check_only, self.later]
            results = {name: [] for name in ("update", "first_on", "first_off", "check_only",
                                             "later_on", "later_off")}
            # One round to warm the page cache and Wine, then the counted ones;
            # each round starts one contender later, so none is always first.
            for self.round in range(self.a.runs + 1):
                k = self.round % len(contenders)
                for measure in contenders[k:] + contenders[:k]:
                    figures = measure()
                    for p in self.runs_dir.glob("*"):
                        if p.is_dir():
                            shutil.rmtree(p)
                    if self.round:
                        for name, runs in figures.items():
                            results[name] += runs
                if self.round == 0:
                    print("update: warm-up round done", flush=True)
                    continue
                last = {name: runs[-1]["first_line"] for name, runs in results.items()}
                print(f"update: round {self.round}/{self.a.runs}: update {last['update']:.2f} s,"
                      f" first start on {last['first_on']:.2f} s, off {last['first_off']:.2f} s,"
                      f" check only {last['check_only']:.2f} s", flush=True)
        finally:
            keeper.kill()
            keeper.wait()
        return results


def table(a, results, changes, files):
    med = lambda name, key: statistics.median(r[key] for r in results[name])  # noqa: E731

    def span(name, key, scale, digits, unit):
        values = [r[key] * scale for r in results[name]]
        return (f"{statistics.median(values):.{digits}f} {unit}"
                f" ({min(values):.{digits}f}–{max(values):.{digits}f})")

    secs = lambda name, key="first_line": span(name, key, 1, 2, "s")  # noqa: E731
    ms = lambda name, key="first_line": span(name, key, 1000, 0, "ms")  # noqa: E731
    mark = lambda ok: "pass" if ok else "miss"  # noqa: E731

    def phases(name, written):
        return [
            (f"phase 1, spawn → `{TEMP}` appears: Wine starts the launcher, it checks its archive's CRC-32"
             " and opens the loading window", ms(name, "to_temp"), "", ""),
            (f"phase 2, `{TEMP}` there → gone: the archive written out, its entries walked, every file read"
             f" and checked, {written}", ms(name, "in_temp"), "", ""),
            ("phase 3, → the game's first line: the record written, the game started",
             ms(name, "to_game"), "", ""),
        ]

    r_on = med("update", "first_line") / med("first_on", "first_line")
    r_off = med("update", "first_line") / med("first_off", "first_line")
    later_diff = med("later_on", "first_line") - med("later_off", "first_line")
    changed, added, removed = changes
    rows = [
        ("update: version 2 (update on) where version 1 is installed, spawn to the game's first record line",
         secs("update"), "", ""),
        *phases("update", f"{len(changed) + len(added)} written, {len(removed)} removed"),
        ("first start, update on: version 2 in an empty folder, spawn to the game's first record line",
         secs("first_on"), "", ""),
        ("first start, update off: the same", secs("first_off"), "", ""),
        (f"check only: version 2 (update on) where version 2 is installed without its `{RECORD}`,"
         " spawn to the game's first record line", secs("check_only"), "", ""),
        *phases("check_only", "none written"),
        (f"later start, update on: the installed game again, spawn to the game's first record line"
         f" ({len(results['later_on'])} starts)", ms("later_on"), "", ""),
        (f"later start, update off: the same ({len(results['later_off'])} starts)", ms("later_off"), "", ""),
        ("update / first start (update on)", f"{r_on:.2f}", "≤ 0.25", mark(r_on <= 0.25)),
        ("update / first start (update off)", f"{r_off:.2f}", "", ""),
        ("later start, update on − off", f"{later_diff * 1000:+.1f} ms", "≤ 5 ms", mark(later_diff <= 0.005)),
    ]
    out = [f"| | median of {a.runs} rounds (min–max) | goal | |", "|---|---|---|---|"]
    out += [f"| {a_} | {b} | {c} | {d} |" for a_, b, c, d in rows]
    head = (f"# Updating the benchmark archive in place under Wine\n\n"
            f"Version 1: {a.v1.stat().st_size:,} bytes, {files:,} files; version 2, as many:"
            f" \"{', '.join(changed)}\" changed (same size), \"{', '.join(added)}\" added,"
            f" \"{', '.join(removed)}\" removed, every other entry the same bytes. "
            f"Launchers built from {a.source}. A phase's median is of that phase alone:"
            f" the three need not add up to the total's.\n\n")
    return head + "\n".join(out) + "\n"


def run(a):
    changes = differences(a.v1, a.archive)
    if [len(c) for c in changes] != [1, 1, 1]:
        sys.exit(f"update: version 2 should change, add and remove one file each: {changes}")
    bench = UpdateBench(a)
    results = bench.run()
    text = table(a, results, changes, len(bench.files))
    a.md.write_text(text)
    a.json.write_text(json.dumps({
        "runs": a.runs, "later_starts_per_round": LATER_STARTS,
        "archive_bytes": {"v1": a.v1.stat().st_size, "v2": a.archive.stat().st_size},
        "archive_sha256": {"v1": bench.sha[a.v1], "v2": bench.sha[a.archive]},
        "changed": changes[0], "added": changes[1], "removed": changes[2],
        "source": a.source, "results": results}, indent=2) + "\n")
    print()
    print(text, end="")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    archive = sub.add_parser("archive", help="write version 2 of the archive")
    archive.add_argument("v1", type=Path)
    archive.add_argument("out", type=Path)
    r = sub.add_parser("run", help="the rounds, the checks and the table")
    r.add_argument("--runs", type=int, default=5)
    for name in ("out", "v1", "archive", "game", "launcher-v1", "launcher-on", "launcher-off", "md", "json"):
        r.add_argument(f"--{name}", type=lambda s: Path(s).resolve(), required=True)
    r.add_argument("--wine", required=True)
    r.add_argument("--source", default="the working tree")
    a = p.parse_args()
    if a.command == "archive":
        try:
            make_version_2(a.v1, a.out)
        except (ValueError, OSError) as e:
            sys.exit(f"update.py: {e}")
    else:
        run(a)


if __name__ == "__main__":
    main()
