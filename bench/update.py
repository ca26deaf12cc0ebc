#!/usr/bin/env python3
"""The second version of an archive, and the timed half of bench/update:
runs the contenders of every archive size under Wine, round by round,
checks what each one left, and writes the table.

    update.py archive V1_ZIP V2_ZIP   write version 2, made from version 1
    update.py run --size LABEL V1_ZIP V2_ZIP LAUNCHER_V1 LAUNCHER_ON LAUNCHER_OFF
                  [--size ...] ...    the rounds, the checks and the table
                                      (later starts: the first size only)

Run by bench/update, which builds the launchers, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  Standard library only.
"""

import argparse
import os
import shutil
import sys
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import DATA, GAME_ENV, MAP, TAG, file_figures, mark, median, sha256, spread  # noqa: E402

sys.path.insert(0, str(benchlib.PACK.parent))
import pack  # noqa: E402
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
    records.insert(len(records) - 1, pack.prepare(ADDED, notes, DEFLATED))   # the last entry stays last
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


class UpdateBench(benchlib.Bench):
    """The contenders of one archive size; a.out is the size's own folder."""

    def __init__(self, a, later):
        super().__init__(a)
        self.label = a.label
        self.shown = benchlib.spaced(a.label)
        with zipfile.ZipFile(a.archive) as z:
            infos = z.infolist()
        self.files = [(i.filename, i.file_size, i.CRC) for i in infos if not i.is_dir()]
        self.dirs = {i.filename.rstrip("/") for i in infos if i.is_dir()}
        self.dirs |= {"/".join(n.split("/")[:k]) for n, _, _ in self.files for k in range(1, n.count("/") + 1)}
        self.sha = {v: sha256(v) for v in (a.v1, a.archive)}
        self.changes = differences(a.v1, a.archive)
        if [len(c) for c in self.changes] != [1, 1, 1]:
            sys.exit(f"update: {a.label}: version 2 should change, add and remove one file each: {self.changes}")
        self.later_on = a.out / "later-on"
        self.later_off = a.out / "later-off"
        self.has_later = later
        self.later_rounds = 0

    def fail(self, message):
        sys.exit(f"update: {self.label}: {message}")

    # -- checks: a launcher that left the wrong files must not look fast --

    def check_install(self, work, who, recorded):
        """Exactly version 2's files and folders, the record with the
        update on, and nothing beside the install directory."""
        left = sorted(p.name for p in work.iterdir())
        if left != [DATA]:
            self.fail(f"{who} left {left} in its working directory, not only {DATA}")
        data = work / DATA
        found, dirs = {}, set()
        for dirpath, dirnames, names in os.walk(data):
            rel = Path(dirpath).relative_to(data)
            dirs.update((rel / d).as_posix() for d in dirnames)
            found.update(((rel / n).as_posix(), Path(dirpath, n)) for n in names)
        expected = {n for n, _, _ in self.files} | ({RECORD} if recorded else set())
        missing, extra = sorted(expected - set(found)), sorted(set(found) - expected)
        if missing or extra or dirs != self.dirs:
            self.fail(f"{who} left {len(found)} files in {data}, not {len(expected)}"
                      f" (missing {missing[:3]}, extra {extra[:3]}, folders {sorted(dirs ^ self.dirs)[:3]})")
        for name, size, crc in self.files:
            if file_figures(found[name]) != (size, crc):
                self.fail(f"{who} left {name} wrong")
        if recorded:
            lines = (data / RECORD).read_text(encoding="utf-8").splitlines()
            # Each file with its last-write time as Windows counts it: 100 ns
            # ticks since 1601, from the time Wine keeps on the Linux side.
            timed = [f"{c:08x} {s} {os.stat(found[n]).st_mtime_ns // 100 + 116444736000000000:016x} {n}"
                     for n, s, c in self.files]
            if lines != self.record_lines(self.a.archive) + timed:
                self.fail(f"after {who} the record does not list version 2: {lines[:2]}")

    def record_lines(self, archive):
        return [f"install record 2 {self.sha[archive]}"]

    # -- starts --

    def start(self, launcher, work, who, watch=None):
        record = self.fresh("game").with_suffix(".record")
        first, end, _ = self.spawn([self.a.wine, str(launcher)], work, record, GAME_ENV, watch)
        if first is None:
            self.fail(f"{who} ended and the game never wrote a line")
        self.check_record(record, f"{who} ({self.label})")
        return {"first_line": first, "exit": end}

    def install(self, launcher, archive, work, who):
        """An untimed first start that leaves the game installed."""
        work.mkdir(parents=True)
        self.start(launcher, work, who)
        record = work / DATA / RECORD
        lines = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
        if archive and lines[:1] != self.record_lines(archive):
            self.fail(f"{who} did not record its archive: {lines[:1]}")

    def phased(self, launcher, work, who):
        """A start that goes through the temporary archive, with its phases."""
        watch = TempWatch(work)
        figures = self.start(launcher, work, who, watch)
        if watch.appeared is None:
            self.fail(f"{who}: {TEMP} was never seen")
        gone = figures["first_line"] if watch.gone is None else watch.gone
        figures.update(to_temp=watch.appeared, in_temp=gone - watch.appeared,
                       to_game=figures["first_line"] - gone)
        return figures

    # -- the contenders; each returns its figures for this round --

    def update(self):
        work = self.fresh("update")
        self.install(self.a.launcher_v1, self.a.v1, work, "version 1")
        figures = self.phased(self.a.launcher_on, work, "the update")
        self.check_install(work, "the update", recorded=True)
        return figures

    def first_start(self, update):
        """Version 2 in an empty folder, with the setting on or off."""
        key, who = ("first_on", "a first start, update on") if update else ("first_off", "a first start, update off")
        work = self.fresh(key.replace("_", "-"))
        work.mkdir(parents=True)
        figures = self.start(self.a.launcher_on if update else self.a.launcher_off, work, who)
        self.check_install(work, who, recorded=update)
        return figures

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
        return figures

    def later(self):
        """Later starts, on and off in turn, each round the other first:
        {"later_on": [figures, ...], "later_off": [...]}."""
        starts = [("later_on", self.a.launcher_on, self.later_on),
                  ("later_off", self.a.launcher_off, self.later_off)]
        if self.later_rounds % 2:
            starts.reverse()
        self.later_rounds += 1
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
                    self.fail(f"{who} installed again")
        return results

    def contenders(self):
        return ([("update", self.update), ("first_on", self.first_on), ("first_off", self.first_off),
                 ("check_only", self.check_only)] + [("later", self.later)] * self.has_later)

    def prepare(self):
        for path in (self.runs_dir, self.later_on, self.later_off):
            shutil.rmtree(path, ignore_errors=True)
        self.runs_dir.mkdir(parents=True)

    def install_later(self):
        """The installs the later starts find."""
        if not self.has_later:
            return
        self.install(self.a.launcher_on, self.a.archive, self.later_on, "version 2, update on")
        self.check_install(self.later_on, "version 2, update on", recorded=True)
        self.install(self.a.launcher_off, None, self.later_off, "version 2, update off")
        self.check_install(self.later_off, "version 2, update off", recorded=False)


def run_rounds(a, benches):
    for b in benches:
        b.prepare()
    with benches[0].wine_kept_up():
        for b in benches:
            b.install_later()
        # Each kind of start for every size in turn: the sizes meet the
        # machine as it is at that moment.
        lists = [b.contenders() for b in benches]
        contenders = [((b.label, name), measure) for k in range(max(map(len, lists)))
                      for b, kinds in zip(benches, lists) if k < len(kinds) for name, measure in [kinds[k]]]

        def line(results):
            return "; ".join(f"{b.shown}: update {results[(b.label, 'update')][-1]['first_line']:.2f} s,"
                             f" first start on {results[(b.label, 'first_on')][-1]['first_line']:.2f} s,"
                             f" off {results[(b.label, 'first_off')][-1]['first_line']:.2f} s,"
                             f" check only {results[(b.label, 'check_only')][-1]['first_line']:.2f} s"
                             for b in benches)
        by_start = benchlib.rounds(contenders, a.runs, line,
                                   after=lambda: [b.clear_runs() for b in benches])
    results = {b.label: {} for b in benches}
    for (label, name), runs in by_start.items():
        if name == "later":
            for kind in ("later_on", "later_off"):
                results[label][kind] = [f for r in runs for f in r[kind]]
        else:
            results[label][name] = runs
    return results


def table(a, benches, results):
    def span(name, key, scale, digits, unit):
        def cell(b):
            runs = results[b.label].get(name)
            return spread(runs, key, scale, digits, unit) if runs else "—"
        return cell

    def med(b, name):
        return median(results[b.label][name], "first_line")

    def row(what, cell, goal=""):
        return [what, *(cell(b) for b in benches), goal]

    secs = lambda name, key="first_line": span(name, key, 1, 2, " s")  # noqa: E731
    ms = lambda name, key="first_line": span(name, key, 1000, 0, " ms")  # noqa: E731
    changed, added, removed = benches[0].changes

    def phases(name, written):
        return [
            row(f"phase 1, spawn → `{TEMP}` appears: Wine starts the launcher, it checks its archive's CRC-32"
                " and opens the loading window", ms(name, "to_temp")),
            row(f"phase 2, `{TEMP}` there → gone: the archive written out, its entries walked, the installed"
                f" files checked, {written}", ms(name, "in_temp")),
            row("phase 3, → the game's first line: the record written, the game started", ms(name, "to_game")),
        ]

    def ratio(over):
        def cell(b):
            r = med(b, "update") / med(b, over)
            return f"{r:.2f}" + (f" ({mark(r <= 0.25)})" if over == "first_on" else "")
        return cell

    def later_diff(b):
        if not b.has_later:
            return "—"
        d = med(b, "later_on") - med(b, "later_off")
        return f"{d * 1000:+.1f} ms ({mark(d <= 0.005)})"

    later_counts = next((f"{len(results[b.label]['later_on'])} starts" for b in benches if b.has_later), "none")
    rows = [
        row("update: version 2 (update on) where version 1 is installed, spawn to the game's first record line",
            secs("update")),
        *phases("update", f"{len(changed) + len(added)} written, {len(removed)} removed"),
        row("first start, update on: version 2 in an empty folder, spawn to the game's first record line",
            secs("first_on")),
        row("first start, update off: the same", secs("first_off")),
        row(f"check only: version 2 (update on) where version 2 is installed without its `{RECORD}`,"
            " spawn to the game's first record line", secs("check_only")),
        *phases("check_only", "none written"),
        row(f"later start, update on: the installed game again, spawn to the game's first record line"
            f" ({later_counts})", ms("later_on")),
        row(f"later start, update off: the same ({later_counts})", ms("later_off")),
        row("update / first start (update on)", ratio("first_on"), "≤ 0.25"),
        row("update / first start (update off)", ratio("first_off")),
        row("later start, update on − off", later_diff, "≤ 5 ms"),
    ]
    head = ["", *(f"{b.shown}: median of {a.runs} rounds (min–max)" for b in benches), "goal"]
    sizes = []
    for b in benches:
        changed, added, removed = b.changes
        sizes.append(f"{b.shown}: version 1 {b.a.v1.stat().st_size:,} bytes, {len(b.files):,} files; version 2, as"
                     f" many: \"{', '.join(changed)}\" changed (same size), \"{', '.join(added)}\" added,"
                     f" \"{', '.join(removed)}\" removed, every other entry the same bytes.")
    text = ("# Updating an archive in place under Wine\n\n" + "\n".join(f"- {s}" for s in sizes) + "\n\n"
            f"Launchers built from {a.source}. A phase's median is of that phase alone:"
            f" the three need not add up to the total's.\n\n" + benchlib.markdown(head, rows))
    return text


def run(a):
    benches = []
    for k, (label, v1, v2, launcher_v1, on, off) in enumerate(a.size):
        ns = argparse.Namespace(label=label, out=a.out / label, v1=Path(v1).resolve(), archive=Path(v2).resolve(),
                                launcher_v1=Path(launcher_v1).resolve(), launcher_on=Path(on).resolve(),
                                launcher_off=Path(off).resolve(), game=a.game, wine=a.wine)
        benches.append(UpdateBench(ns, later=k == 0))
    results = run_rounds(a, benches)
    dump = {"runs": a.runs, "later_starts_per_round": LATER_STARTS, "source": a.source, "sizes": {
        b.label: {"archive_bytes": {"v1": b.a.v1.stat().st_size, "v2": b.a.archive.stat().st_size},
                  "archive_sha256": {"v1": b.sha[b.a.v1], "v2": b.sha[b.a.archive]},
                  "changed": b.changes[0], "added": b.changes[1], "removed": b.changes[2],
                  "results": results[b.label]} for b in benches}}
    benchlib.save_runs(a, dump)
    benchlib.show_table(a, table(a, benches, results))
    for b in benches:
        shutil.rmtree(b.runs_dir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    archive = sub.add_parser("archive", help="write version 2 of the archive")
    archive.add_argument("v1", type=Path)
    archive.add_argument("out", type=Path)
    r = sub.add_parser("run", help="the rounds, the checks and the table")
    benchlib.run_arguments(r, 5, "game")
    r.add_argument("--size", nargs=6, action="append", required=True,
                   metavar=("LABEL", "V1_ZIP", "V2_ZIP", "LAUNCHER_V1", "LAUNCHER_ON", "LAUNCHER_OFF"))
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
