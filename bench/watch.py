#!/usr/bin/env python3
"""The timed half of bench/watch: later starts of the launcher with a game
whose window comes late, against the game started directly, on every CPU
and on two; the CPU time of the launcher and of the wineserver, and when
the game's window appears; every start checked; the table.

    watch.py --runs N --out DIR --wine WINE --archive ZIP --launcher EXE
             --game EXE --server-pid PID --cpus LIST --md FILE --json FILE

Run by bench/watch, which builds the programs, makes the Wine prefix and
starts its wineserver (persistent, in the foreground, so that its process
is known); WINEPREFIX and the other Wine settings come from the
environment.  Standard library only.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import DATA, GAME_ENV, mark, median, spread, win  # noqa: E402

LATE_MS = 4000         # the game's first window, after its start
QUIT_MS = 7000         # the game's end, after its start: past any watch's stamping
TIMEOUT = 60           # seconds; an error box would otherwise wait for ever
POLL = 0.001
GONE_WAIT = 10         # seconds a game may take to go once it has said "quit"
GOAL_CPU = 0.2         # seconds of the launcher's CPU over its run
TICK = os.sysconf("SC_CLK_TCK")
LATE_ENV = {"VANT_LATE_MS": str(LATE_MS), "VANT_QUIT_MS": str(QUIT_MS)}


def cpu_ticks(pid):
    """User and system time of a process so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def processes_with(env_entry):
    """The host processes whose environment holds env_entry: Wine hands a
    process's environment on to the processes it starts, so a record's
    name picks out one run's game."""
    found = []
    needle = env_entry.encode() + b"\0"
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/environ", "rb") as f:
                if needle in f.read():
                    with open(f"/proc/{entry.name}/cmdline", "rb") as c:
                        found.append((int(entry.name), c.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            pass
    return found


def cpu_set(text):
    """The CPUs of a list as taskset and /proc write it: "0,1", "0-3,8"."""
    cpus = set()
    for part in (text or "").split(","):
        lo, _, hi = part.partition("-")
        if lo:
            cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def allowed_cpus(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return re.search(r"^Cpus_allowed_list:\s*(\S+)", f.read(), re.M).group(1)
    except (OSError, AttributeError):
        return None


class Bench(benchlib.Bench):
    def __init__(self, a):
        super().__init__(a)
        self.all_cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(a.server_pid)))

    def pin_server(self, cpus):
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(self.a.server_pid)], check=True,
                       stdout=subprocess.DEVNULL)

    def start(self, name, args, game_env, cpus=None, cwd=None):
        """Runs args under GNU time (and taskset when cpus are given, the
        wineserver pinned to them too) until both it and the game it starts
        are gone. Returns the seconds from spawn to each record line's first
        sight, the run's figures and the record's lines."""
        record = self.fresh(name).with_suffix(".record")
        report = record.with_suffix(".time")
        entry = f"VANT_RECORD={win(record)}"
        env = dict(self.env, **game_env, VANT_RECORD=win(record))
        command = [self.a.gnu_time, "-v", "-o", str(report), *args]
        if cpus:
            command = ["taskset", "-c", cpus, *command]
            self.pin_server(cpus)
        try:
            os.sync()
            server_before = cpu_ticks(self.a.server_pid)
            start = time.perf_counter()
            proc = subprocess.Popen(command, cwd=cwd or self.installed, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            watchdog = threading.Timer(TIMEOUT, proc.kill)
            watchdog.start()
            # A blocking wait sees the exit at once; polling would round it.
            # The server's CPU is taken at the exit too: over the run itself.
            ended = []
            waiter = threading.Thread(target=lambda: (proc.wait(), ended.append(time.perf_counter()),
                                                      ended.append(cpu_ticks(self.a.server_pid))))
            waiter.start()
            seen, size, game_cpus = {}, -1, None
            while True:
                now = time.perf_counter()
                try:
                    if record.stat().st_size != size:
                        text = record.read_text(encoding="utf-8")
                        size = len(text.encode())
                        for line in text.splitlines():
                            seen.setdefault(line.split(" ", 1)[0], now - start)
                except FileNotFoundError:
                    pass
                # The game's CPUs, once its window is up: it is running then.
                if game_cpus is None and "window" in seen:
                    games = [pid for pid, line in processes_with(entry) if "vant.exe" in line]
                    game_cpus = allowed_cpus(games[0]) if games else "gone"
                if ended and "quit" in seen:
                    break
                if now - start > TIMEOUT:
                    break
                time.sleep(POLL)
            waiter.join()
            watchdog.cancel()
            exit_s = ended[0] - start
            # Until the game's process is gone: its end is server work of
            # this run, not of the next.
            deadline = time.monotonic() + GONE_WAIT
            while processes_with(entry) and time.monotonic() < deadline:
                time.sleep(0.01)
            span = time.perf_counter() - start
            server = (cpu_ticks(self.a.server_pid) - server_before) / TICK
        finally:
            if cpus:
                self.pin_server(self.all_cpus)
        if exit_s >= TIMEOUT:
            sys.exit(f"watch: {name} still running after {TIMEOUT} s (an error box?)")
        if "quit" not in seen:
            sys.exit(f"watch: {name}: the game never wrote its last line (\"quit\") in {TIMEOUT} s")
        if processes_with(entry):
            sys.exit(f"watch: {name}: the game was still running {GONE_WAIT} s after it said it quit")
        text = report.read_text()
        if proc.returncode != 0:
            sys.exit(f"watch: {name} exited with {proc.returncode}:\n{text}")
        used = benchlib.gnu_time(text)
        user, system = used["user"], used["sys"]
        lines = record.read_text(encoding="utf-8").splitlines()
        figures = {"cpu_s": user + system, "user_s": user, "sys_s": system,
                   "server_cpu_run_s": (ended[1] - server_before) / TICK, "server_cpu_s": server,
                   "exit_s": exit_s, "span_s": span, "first_line_s": seen["pid"]}
        return figures, seen, lines, game_cpus, record

    # -- checks: a run that did the wrong thing must not look cheap --

    def check_game(self, name, lines, record, late):
        self.check_record(record, name)
        got = [l for l in lines if l.startswith(("cwd ", "argv "))]
        if got != self.started_as:
            sys.exit(f"watch: {name}: the game was started as {got}, not as the launcher starts it:"
                     f" {self.started_as}")
        windows = [l for l in lines if l.startswith("window ")]
        if late and (len(windows) != 1 or not windows[0].endswith(" visible")
                     or lines.index(windows[0]) > lines.index("quit")):
            sys.exit(f"watch: {name}: not one visible window before the game quit: {lines}")

    def check_installed(self, name):
        self.check_launcher_dir(self.installed, name)
        info = (self.installed / DATA / "vant.exe").stat()
        if (info.st_ino, info.st_mtime_ns) != self.stamp:
            sys.exit(f"watch: {name} installed the game again")

    # -- the contenders --

    def launcher(self, cpus=None):
        name = f"the launcher on an installed game{' on CPUs ' + cpus if cpus else ''}"
        figures, seen, lines, game_cpus, record = self.start(
            "launcher", [self.a.wine, str(self.a.launcher)], LATE_ENV, cpus)
        self.check_game(name, lines, record, late=True)
        self.check_installed(name)
        self.check_cpus(name, game_cpus, cpus)
        return self.window_figures(figures, seen)

    def direct(self, cpus=None):
        name = f"vant.exe started directly{' on CPUs ' + cpus if cpus else ''}"
        figures, seen, lines, game_cpus, record = self.start("direct", self.as_the_launcher_starts, LATE_ENV, cpus,
                                                               self.game_cwd)
        self.check_game(name, lines, record, late=True)
        self.check_cpus(name, game_cpus, cpus)
        return self.window_figures(figures, seen)

    def quick(self):
        name = "the launcher with a game that quits at once"
        figures, _, lines, _, record = self.start("quick", [self.a.wine, str(self.a.launcher)], GAME_ENV)
        self.check_game(name, lines, record, late=False)
        self.check_installed(name)
        return figures

    def check_cpus(self, name, game_cpus, cpus):
        if game_cpus == "gone":
            sys.exit(f"watch: {name}: the game's process was gone while its window was up")
        if cpus and cpu_set(game_cpus) != cpu_set(cpus):
            sys.exit(f"watch: {name}: the game ran on CPUs {game_cpus}, not {cpus}")

    @staticmethod
    def window_figures(figures, seen):
        figures["window_s"] = seen["window"]
        # The game's own wait for its window, from its first line: what the
        # launcher's start-up adds to the spawn is left out.
        figures["game_window_s"] = seen["window"] - seen["pid"]
        return figures

    # -- the run --

    def install_game(self):
        """The installed game the later starts find, and how the launcher
        starts it: the direct starts are checked against that."""
        record = self.fresh("installed").with_suffix(".record")
        _, _, code = self.spawn([self.a.wine, str(self.a.launcher)], self.installed, record, GAME_ENV)
        self.check_record(record, "the launcher")
        self.check_launcher_dir(self.installed, "the launcher")
        info = (self.installed / DATA / "vant.exe").stat()
        self.stamp = info.st_ino, info.st_mtime_ns
        lines = record.read_text(encoding="utf-8").splitlines()
        self.started_as = [l for l in lines if l.startswith(("cwd ", "argv "))]
        if code != 0 or not any(l.startswith("argv ") for l in self.started_as):
            sys.exit(f"watch: the launcher's first start exited with {code}, the game given {lines}")
        # The game as the launcher starts it: the same program, working
        # folder and arguments.
        self.as_the_launcher_starts = [self.a.wine, str(self.installed / DATA / "vant.exe"),
                                       *(l[len("argv "):] for l in self.started_as if l.startswith("argv "))]
        cwd = next(l[len("cwd "):] for l in self.started_as if l.startswith("cwd "))
        self.game_cwd = Path(cwd.removeprefix("Z:").replace("\\", "/"))

    def run(self):
        benchlib.reset(self.runs_dir, self.installed)
        cpus = self.a.cpus

        def line(results):
            last = {name: runs[-1] for name, runs in results.items()}
            return (f"launcher CPU {last['launcher']['cpu_s']:.2f} s, on CPUs {cpus} {last['launcher_few']['cpu_s']:.2f} s;"
                    f" window on CPUs {cpus} {last['launcher_few']['game_window_s']:.3f} s with the watch,"
                    f" {last['direct_few']['game_window_s']:.3f} s without")

        def clear():
            for p in self.runs_dir.glob("*"):
                p.unlink()
        with self.wine_kept_up():
            self.install_game()
            contenders = [
                ("launcher", self.launcher), ("direct", self.direct),
                ("launcher_few", lambda: self.launcher(cpus)), ("direct_few", lambda: self.direct(cpus)),
                ("quick", self.quick),
            ]
            return benchlib.rounds(contenders, self.a.runs, line, after=clear)


def table(a, results, load):
    med = lambda name, key: median(results[name], key)  # noqa: E731
    cpus = a.cpus
    cell = lambda name, key: spread(results[name], key)  # noqa: E731
    ms = lambda name, key: spread(results[name], key, 1000, 0, " ms")  # noqa: E731
    ratio = benchlib.ratio
    signed_ms = lambda v: f"{round(v * 1000) + 0:+d} ms"
    late = f"the game's window {LATE_MS / 1000:g} s after its start"
    few = f"on CPUs {cpus}"
    d_game = med("launcher_few", "game_window_s") - med("direct_few", "game_window_s")
    d_spawn = med("launcher_few", "window_s") - med("direct_few", "window_s")
    d_game_all = med("launcher", "game_window_s") - med("direct", "game_window_s")
    rows = [
        (f"launcher's CPU (user + system, GNU time), later start, {late}", cell("launcher", "cpu_s"),
         f"≤ {GOAL_CPU:g} s", mark(med("launcher", "cpu_s") <= GOAL_CPU)),
        ("of which user / system",
         f"{med('launcher', 'user_s'):.2f} s / {med('launcher', 'sys_s'):.2f} s", "", ""),
        (f"the same {few}", cell("launcher_few", "cpu_s"), f"≤ {GOAL_CPU:g} s",
         mark(med("launcher_few", "cpu_s") <= GOAL_CPU)),
        ("launcher's CPU with a game that quits at once (its start and end, nothing to watch)",
         cell("quick", "cpu_s"), "", ""),
        ("launcher's CPU, late window / game that quits at once", ratio(med("launcher", "cpu_s"), med("quick", "cpu_s")),
         "", ""),
        ("wineserver's CPU over the launcher's run (spawn to its exit)", cell("launcher", "server_cpu_run_s"), "", ""),
        (f"the same {few}", cell("launcher_few", "server_cpu_run_s"), "", ""),
        ("wineserver's CPU from the launcher's spawn until the game has gone", cell("launcher", "server_cpu_s"), "", ""),
        ("wineserver's CPU over vant.exe started directly, until it has gone", cell("direct", "server_cpu_s"), "", ""),
        ("wineserver's CPU, launcher / direct", ratio(med("launcher", "server_cpu_s"), med("direct", "server_cpu_s")),
         "", ""),
        (f"the same two {few}", f"{cell('launcher_few', 'server_cpu_s')} / {cell('direct_few', 'server_cpu_s')}",
         "", ""),
        ("spawn to the launcher's exit", cell("launcher", "exit_s"), "", ""),
        (f"the same {few}", cell("launcher_few", "exit_s"), "", ""),
        ("spawn to the game's window (its record's \"window\" line), launcher", ms("launcher", "window_s"), "", ""),
        ("the same, vant.exe started directly", ms("direct", "window_s"), "", ""),
        ("the game's first record line to its window, launcher / direct",
         f"{ms('launcher', 'game_window_s')} / {ms('direct', 'game_window_s')}", "", ""),
        ("the window later with the watch than without, from the game's first line",
         f"{signed_ms(d_game_all)} (ratio {ratio(med('launcher', 'game_window_s'), med('direct', 'game_window_s'))})",
         "", ""),
        (f"{few}: spawn to the game's window, launcher / direct",
         f"{ms('launcher_few', 'window_s')} / {ms('direct_few', 'window_s')}", "", ""),
        (f"{few}: the game's first record line to its window, launcher / direct",
         f"{ms('launcher_few', 'game_window_s')} / {ms('direct_few', 'game_window_s')}", "", ""),
        (f"{few}: the window later with the watch than without, from the game's first line",
         f"{signed_ms(d_game)} (ratio {ratio(med('launcher_few', 'game_window_s'), med('direct_few', 'game_window_s'))})",
         "", ""),
        (f"{few}: the same, from the spawn", signed_ms(d_spawn), "", ""),
    ]
    return (f"# The launcher's window watch, under Wine\n\n"
            f"Launcher built from {a.source}. Load average at the start: {load[0]}, at the end: {load[1]}."
            f" The game (the stand-in, VANT_LATE_MS={LATE_MS}, VANT_QUIT_MS={QUIT_MS}) makes its window"
            f" {LATE_MS / 1000:g} s after its start and quits after {QUIT_MS / 1000:g} s; a goal is judged on"
            f" the median.\n\n" + benchlib.markdown(["", f"median of {a.runs} (min–max)", "goal", ""], rows))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    benchlib.run_arguments(p, 5, "archive", "launcher", "game")
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--cpus", default="0,1")
    p.add_argument("--gnu-time", default="/usr/bin/time")
    a = p.parse_args()
    load = [benchlib.load_average()]
    results = Bench(a).run()
    load.append(benchlib.load_average())
    benchlib.save_runs(a, {"runs": a.runs, "cpus": a.cpus, "late_ms": LATE_MS, "quit_ms": QUIT_MS,
                           "source": a.source, "load": load, "results": results})
    benchlib.show_table(a, table(a, results, load))


if __name__ == "__main__":
    main()
