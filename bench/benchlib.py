"""What the benchmarks share: the starts of the launcher and its rivals
under Wine with the checks of what each one left, the rounds that run the
contenders side by side, the figures of GNU time, the markdown of the
tables, and the game folders the archives are packed from.

The wrappers (bench/lib.sh) build the programs, make the Wine prefix and
keep its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  Standard library only.
"""

import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile
import zlib
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACK = ROOT / "payload" / "pack.py"
TAG = "QMSH"
DATA = f"!{TAG}_data"
MAP = "worlds/Quillmarsh/Quillmarsh.map"
TIMEOUT = 120          # seconds; an error box would otherwise wait for ever
POLL = 0.001
GAME_GRACE = 10        # seconds a game may take to write its line once its starter ended
MiB = 1 << 20
# The game records what it was given and quits without a window: nothing of
# it is left running when the next contender starts.
GAME_ENV = {"VANT_EXIT": "1"}
WORDS = ("marsh reed heron peat lantern ferry willow toad sluice bog mist eel "
         "rush bank weir moss dyke punt sedge otter tide mud cress alder").split()


def win(path, sep="/"):
    """The Windows name of a host path: drive Z: is the host's root."""
    return "Z:" + str(path).replace("/", sep)


def has_line(record):
    try:
        if record.stat().st_size == 0:
            return False
        with open(record, "rb") as f:
            return b"\n" in f.read(4096)
    except FileNotFoundError:
        return False


def wait_for_map_line(record):
    """Until the game has written its last line, or for GAME_GRACE."""
    deadline = time.monotonic() + GAME_GRACE
    while time.monotonic() < deadline:
        if any(line.startswith("map ") for line in record.read_text(encoding="utf-8").splitlines()):
            return
        time.sleep(POLL)


def file_figures(path):
    """(size, CRC-32) of a file, read a piece at a time: a gigabyte's noise
    need not sit in memory at once."""
    size = crc = 0
    with open(path, "rb") as f:
        while piece := f.read(1 << 24):
            size, crc = size + len(piece), zlib.crc32(piece, crc)
    return size, crc


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(1 << 24):
            h.update(piece)
    return h.hexdigest()


def gnu_time(report):
    """The figures of a GNU time -v report: wall, user and system seconds,
    peak memory in kB."""
    field = lambda label: re.search(label + r": (.*)", report).group(1)  # noqa: E731
    h, m, s = re.fullmatch(r"(?:(\d+):)?(\d+):([\d.]+)", field(r"Elapsed \(wall clock\) time.*?")).groups()
    return {"wall": int(h or 0) * 3600 + int(m) * 60 + float(s),
            "user": float(field(r"User time \(seconds\)")), "sys": float(field(r"System time \(seconds\)")),
            "max_rss_kb": int(field(r"Maximum resident set size \(kbytes\)"))}


class Bench:
    """The starts of one archive's launcher and of its rivals, each checked.
    a: out (the folder for the runs), archive, wine, and whichever programs
    the starts used take (launcher, game, floor, miniunz, gnu_time)."""

    def __init__(self, a):
        self.a = a
        self.who = Path(sys.argv[0]).stem
        self.runs_dir = a.out / "runs"
        self.installed = a.out / "installed"
        self.env = dict(os.environ)
        with zipfile.ZipFile(a.archive) as z:
            self.expected = {i.filename: (i.file_size, i.CRC) for i in z.infolist() if not i.is_dir()}
        self.serial = 0

    def fail(self, message):
        sys.exit(f"{self.who}: {message}")

    # -- checks: a contender that left the wrong files must not look fast --

    def check_tree(self, where, who):
        found = {}
        for dirpath, _, files in os.walk(where):
            for name in files:
                path = Path(dirpath, name)
                found[path.relative_to(where).as_posix()] = path
        missing = sorted(set(self.expected) - set(found))
        extra = sorted(set(found) - set(self.expected))
        if missing or extra:
            self.fail(f"{who} left {len(found)} files in {where}, not {len(self.expected)}"
                      f" (missing {missing[:3]}, extra {extra[:3]})")
        for name, path in found.items():
            if file_figures(path) != self.expected[name]:
                self.fail(f"{who} wrote {name} wrong")

    def check_record(self, record, who):
        lines = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
        if not lines or not lines[0].startswith("pid ") or "map 1" not in lines:
            self.fail(f"after {who} the game did not start on its map: {lines[:6]}")

    def check_launcher_dir(self, work, who):
        left = sorted(p.name for p in work.iterdir())
        if left != [DATA]:
            self.fail(f"{who} left {left} in its working directory, not only {DATA}")
        self.check_tree(work / DATA, who)

    # -- spawning --

    def fresh(self, name):
        self.serial += 1
        return self.runs_dir / f"{self.serial:03d}-{name}"

    def clear_runs(self):
        for p in self.runs_dir.iterdir():
            if p.is_dir():
                shutil.rmtree(p)

    def spawn(self, args, cwd, record=None, extra_env=None, watch=None):
        """Runs args; returns (seconds to the record's first line or None,
        seconds to exit, exit code).  watch, if given, is called with the
        seconds since spawn at every poll of the record."""
        env = dict(self.env, **(extra_env or {}))
        if record:
            env["VANT_RECORD"] = win(record)
        # Whatever the last contender wrote goes to the disk outside the
        # timed span, not inside the next one's.
        os.sync()
        start = time.perf_counter()
        proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watchdog = threading.Timer(TIMEOUT, proc.kill)
        watchdog.start()
        # A blocking wait sees the exit at once; polling would round it.
        ended = []
        waiter = threading.Thread(target=lambda: (proc.wait(), ended.append(time.perf_counter())))
        waiter.start()
        first = None
        while record:
            if watch:
                watch(time.perf_counter() - start)
            if has_line(record):
                first = time.perf_counter() - start
                break
            # The floor ends as soon as it has started the game, which may
            # not have written its line yet.
            if ended and time.perf_counter() - ended[0] > GAME_GRACE:
                break
            time.sleep(POLL)
        waiter.join()
        end = ended[0] - start
        watchdog.cancel()
        if end >= TIMEOUT:
            program = next(Path(arg).name for arg in args if arg.endswith(".exe"))
            self.fail(f"{program} still running after {TIMEOUT} s (an error box?)")
        return first, end, proc.returncode

    @contextmanager
    def wine_kept_up(self):
        """A game with one hidden window and no end, for the whole run: the
        prefix's desktop and services stay up, so no contender starts them."""
        record = self.runs_dir / "keeper.record"
        env = dict(self.env, VANT_WINDOWS="0", VANT_HIDDEN="1", VANT_RECORD=win(record))
        keeper = subprocess.Popen([self.a.wine, str(self.a.game)], cwd=self.runs_dir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + TIMEOUT
            while not (record.exists() and "ready" in record.read_text()):
                if keeper.poll() is not None or time.monotonic() > deadline:
                    self.fail("the idle game that keeps Wine up did not start")
                time.sleep(0.05)
            yield
        finally:
            keeper.kill()
            keeper.wait()

    def install_for_later(self, who="the launcher"):
        """The installed game that the later starts find."""
        record = self.fresh("installed").with_suffix(".record")
        self.spawn([self.a.wine, str(self.a.launcher)], self.installed, record, GAME_ENV)
        self.check_record(record, who)
        self.check_launcher_dir(self.installed, who)
        return record

    # -- the contenders; each returns its figures for this start --

    def first_start(self, program, name, who, work=None):
        """A first start of program in a fresh, empty working directory (or
        `work`, made already), checked as the launcher's is."""
        if work is None:
            work = self.fresh(name)
            work.mkdir(parents=True)
        record = work.with_suffix(".record")
        first, end, _ = self.spawn([self.a.wine, str(program)], work, record, GAME_ENV)
        if first is None:
            self.fail(f"{who} ended and the game never wrote a line")
        # Outside the timed span: a game started by the floor may still be
        # running, and the next contender must find it gone.
        wait_for_map_line(record)
        self.check_record(record, who)
        self.check_launcher_dir(work, who)
        return {"first_line": first, "exit": end}

    def launcher_install(self):
        return self.first_start(self.a.launcher, "launcher", "the launcher")

    def floor_install(self):
        return self.first_start(self.a.floor, "floor", "the floor")

    def miniunz(self):
        work = self.fresh("miniunz")
        work.mkdir(parents=True)
        _, end, code = self.spawn([self.a.wine, str(self.a.miniunz), "-x", "-o", win(self.a.archive),
                                   "-d", win(work)], work.parent)
        if code != 0:
            self.fail(f"miniunz exited with {code}")
        self.check_tree(work, "miniunz")
        return {"exit": end}

    def fast_launcher(self):
        record = self.fresh("fast-launcher").with_suffix(".record")
        first, end, _ = self.spawn([self.a.wine, str(self.a.launcher)], self.installed, record,
                                   GAME_ENV)
        self.check_record(record, "the launcher on an installed game")
        self.check_launcher_dir(self.installed, "the launcher on an installed game")
        return {"first_line": first, "exit": end}

    def direct_args(self):
        # The game as the launcher starts it: from the working directory,
        # given the full name of the map.
        return [self.a.wine, str(self.installed / DATA / "vant.exe"), win(self.installed / DATA / MAP, "\\")]

    def fast_direct(self):
        record = self.fresh("fast-direct").with_suffix(".record")
        first, end, _ = self.spawn(self.direct_args(), self.installed, record, GAME_ENV)
        self.check_record(record, "vant.exe")
        return {"first_line": first, "exit": end}

    def peak(self, args, cwd, record, who):
        report = record.with_suffix(".time")
        _, _, code = self.spawn([self.a.gnu_time, "-v", "-o", str(report), *args], cwd, record,
                                GAME_ENV)
        text = report.read_text()
        if code != 0:
            self.fail(f"{who} under GNU time exited with {code}:\n{text}")
        self.check_record(record, who)
        return gnu_time(text)["max_rss_kb"]

    def memory_launcher(self):
        work = self.fresh("memory-launcher")
        work.mkdir(parents=True)
        kb = self.peak([self.a.wine, str(self.a.launcher)], work, work.with_suffix(".record"),
                       "the launcher under GNU time")
        self.check_launcher_dir(work, "the launcher under GNU time")
        return {"max_rss_kb": kb}

    def memory_direct(self):
        record = self.fresh("memory-direct").with_suffix(".record")
        return {"max_rss_kb": self.peak(self.direct_args(), self.installed, record, "vant.exe under GNU time")}


def reset(*folders):
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)


def rounds(contenders, runs, line, after=None, warm_up=True):
    """Every contender once a round, side by side: {key: [figures, a round
    each]}.  contenders are (key, measure) pairs, measure() giving the
    figures of one start; after(), if given, runs after each.  A warm-up
    round (page cache, Wine) comes first and is not counted; each round
    starts one contender later, so none is always first.  line(results)
    says how the last round went."""
    who = Path(sys.argv[0]).stem
    results = {key: [] for key, _ in contenders}
    for round_no in range(0 if warm_up else 1, runs + 1):
        started = time.monotonic()
        k = round_no % len(contenders)
        for key, measure in contenders[k:] + contenders[:k]:
            figures = measure()
            if after:
                after()
            if round_no:
                results[key].append(figures)
        took = time.monotonic() - started
        if round_no == 0:
            print(f"{who}: warm-up round done in {took:.0f} s", flush=True)
        else:
            print(f"{who}: round {round_no}/{runs} in {took:.0f} s: {line(results)}", flush=True)
    return results


# -- the tables --

def median(runs, key):
    return statistics.median(r[key] for r in runs)


def spread(runs, key, scale=1, digits=2, unit=" s"):
    """The median of the runs' figure with its least and most: "1.23 s (1.10–1.40)"."""
    values = [r[key] * scale for r in runs]
    return (f"{statistics.median(values):.{digits}f}{unit}"
            f" ({min(values):.{digits}f}–{max(values):.{digits}f})")


def ratio(x, over, digits=2):
    return f"{x / over:.{digits}f}" if over else "–"


def mark(ok):
    return "pass" if ok else "miss"


def spaced(label):
    """A size's label as the tables write it: "23.5MB" as "23.5 MB"."""
    return re.sub(r"(\d)([A-Za-z])", r"\1 \2", label)


def markdown(head, rows):
    """A table: head's cells over a row of cells each."""
    line = lambda cells: "| " + " | ".join(cells) + " |"  # noqa: E731
    return "\n".join([line(head), "|" + "---|" * len(head), *map(line, rows)]) + "\n"


def load_average():
    return f"{os.getloadavg()[0]:.2f}"


def save_runs(a, dump):
    """Every run's figures, written before the table is made: a long run is
    not lost to a table that cannot be made."""
    a.json.write_text(json.dumps(dump, indent=2) + "\n")


def show_table(a, text):
    a.md.write_text(text)
    print()
    print(text, end="")


def path_arguments(parser, *names):
    for name in names:
        parser.add_argument(f"--{name}", type=lambda s: Path(s).resolve(), required=True)


def archive_arguments(commands):
    """The archive command of a benchmark that makes its own archive: the
    game's executable it holds and where it goes."""
    parser = commands.add_parser("archive")
    parser.add_argument("--game-exe", type=Path, required=True)
    parser.add_argument("out", type=lambda s: Path(s).resolve())
    return parser


def run_arguments(parser, runs, *paths):
    """The options of a timed half run by its wrapper: the rounds, the
    folder for the runs, the results' files, Wine, what it was built from,
    and the programs and archives named in paths."""
    parser.add_argument("--runs", type=int, default=runs)
    path_arguments(parser, "out", "md", "json", *paths)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--source", default="the working tree")


# -- game folders, packed as a packager's build packs them --

def small_text(rng):
    """A few hundred bytes to a few kilobytes of words, as scripts and
    tables are: the packer deflates them."""
    lines = [" ".join(rng.choices(WORDS, k=rng.randint(4, 12))) for _ in range(rng.randint(4, 80))]
    return ("\n".join(lines) + "\n").encode()


def write_map(src, rng):
    rows = ["".join(rng.choice("....~~#*") for _ in range(60)) for _ in range(30)]
    (src / MAP).parent.mkdir(parents=True, exist_ok=True)
    (src / MAP).write_text("name Quillmarsh\nsize 60 30\nstart 2 5\nlayout\n" + "\n".join(rows) + "\n")


def pack(src, out):
    subprocess.run([sys.executable, "-B", str(PACK), str(src), str(out)], check=True)
    return out.stat().st_size
