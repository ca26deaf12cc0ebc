#!/usr/bin/env python3
"""The Python half of bench/ceiling: the archive of a size, the run of one
step's launcher under Wine with its checks, and the result.

    ceiling.py archive MB GAME_EXE ZIP MANIFEST
    ceiling.py step WINE BUILD_DIR MANIFEST RUN_DIR LOG STEP MB T0 T1 T2 BUILD_OK OVERHEAD
    ceiling.py report STEPS_DIR MD STARTED ENDED SOURCE LD WINE

Run by bench/ceiling, which builds the launchers, makes the Wine prefix and
keeps it up; WINEPREFIX comes from the environment.  Standard library only.
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
from benchlib import DATA, PACK, ROOT, file_figures, has_line, markdown, win  # noqa: E402

sys.path.insert(0, str(PACK.parent))
from pack import ATTR_ARCHIVE, DOS_DATE, DOS_TIME, VERSION  # noqa: E402
from zip_format import CENTRAL, CENTRAL_SIG, END, END_SIG, LOCAL, LOCAL_SIG, STORED, name_flags  # noqa: E402

TIMEOUT = 1800   # seconds: a first start of gigabytes under Wine, with room to spare
BOX = re.compile(r'MSGBOX_OnInit L"(.*)"')


# -- the archive --

def local(name, crc, length):
    raw = name.encode()
    return LOCAL.pack(LOCAL_SIG, VERSION, name_flags(name), STORED, DOS_TIME, DOS_DATE,
                      crc, length, length, len(raw), 0) + raw


def write_archive(mb, game_exe, zip_path, manifest):
    """Exactly mb MB: vant.exe, the map and one stored entry of the same
    pseudo-random MiB over and over, written as it goes, so that no size
    costs memory or deflate time (pack.py holds every entry in memory); the
    records' layouts and field values come from the payload tools."""
    size = int(mb) * 1_000_000
    small = [("vant.exe", Path(game_exe).read_bytes()),
             ("worlds/Quillmarsh/Quillmarsh.map",
              Path(ROOT, "payload/demo/worlds/Quillmarsh/Quillmarsh.map").read_bytes())]
    filler = "filler.bin"
    records = sum(LOCAL.size + CENTRAL.size + 2 * len(n) for n in [filler] + [n for n, _ in small])
    fill = size - records - sum(len(d) for _, d in small) - END.size
    if fill < 0:
        sys.exit(f"ceiling: {mb} MB cannot hold vant.exe and the map")
    block = memoryview(random.Random(2147).randbytes(1 << 20))
    entries = []   # (name, crc, size, offset of its local header)
    tmp = zip_path + ".tmp"
    with open(tmp, "wb") as f:
        for name, data in small:
            entries.append((name, zlib.crc32(data), len(data), f.tell()))
            f.write(local(name, entries[-1][1], len(data)))
            f.write(data)
        offset = f.tell()
        f.write(local(filler, 0, fill))    # its CRC is known once its data is written
        crc, left = 0, fill
        while left:
            piece = block[:min(left, len(block))]
            crc = zlib.crc32(piece, crc)
            f.write(piece)
            left -= len(piece)
        cd_start = f.tell()
        f.seek(offset)
        f.write(local(filler, crc, fill))
        f.seek(cd_start)
        entries.append((filler, crc, fill, offset))
        for name, crc, length, at in entries:
            raw = name.encode()
            f.write(CENTRAL.pack(CENTRAL_SIG, VERSION, VERSION, name_flags(name), STORED, DOS_TIME,
                                 DOS_DATE, crc, length, length, len(raw), 0, 0, 0, 0, ATTR_ARCHIVE, at) + raw)
        f.write(END.pack(END_SIG, 0, 0, len(entries), len(entries), f.tell() - cd_start, cd_start, 0))
        if f.tell() != size:
            sys.exit(f"ceiling: wrote {f.tell()} bytes for an archive of {size}")
    os.replace(tmp, zip_path)
    Path(manifest).write_text(json.dumps({n: [length, c] for n, c, length, _ in entries}) + "\n")


# -- a step --

class Failed(Exception):
    """The launcher did not install or start the game."""


class Step:
    def __init__(self, wine, build, manifest, run_dir, log):
        self.wine, self.build, self.run_dir, self.log = wine, Path(build), Path(run_dir), log
        self.expected = {name: tuple(v) for name, v in json.loads(Path(manifest).read_text()).items()}

    def first_lines(self, text, n=4):
        lines = [line.replace(str(self.build) + "/", "").replace(str(ROOT) + "/", "")[:1000]
                 for line in text.splitlines() if line.strip()]
        return lines[:n]

    def build_failure(self):
        """(What failed, its first lines) from the build's log."""
        lines = Path(self.log + ".build.log").read_text(errors="replace").splitlines()
        at = next((i for i, line in enumerate(lines) if line.startswith("FAILED: ")), None)
        if at is None:
            return "the build", self.first_lines("\n".join(lines[-4:]))
        target = lines[at].removeprefix("FAILED: ").split()[0]
        what = "the link (ld)" if target.endswith(".exe") else f"the build of {target}"
        # After the FAILED line ninja repeats the command, then its output.
        output = [line for line in lines[at + 2:] if not line.startswith("ninja: ")]
        return what, self.first_lines("\n".join(output))

    def start(self, work, name):
        """Starts the launcher in work: (seconds from spawn to the game's
        first record line, to the launcher's exit)."""
        record = self.run_dir / f"{name}.record"
        trace = self.run_dir / f"{name}.wine.log"
        # +msgbox: Wine writes a box's text to the trace as the box opens.
        env = dict(os.environ, VANT_RECORD=win(record), VANT_EXIT="1", WINEDEBUG="fixme-all,+msgbox")
        os.sync()   # the last step's gigabytes reach the disk outside the timed span
        start = time.perf_counter()
        with open(trace, "wb") as err:
            proc = subprocess.Popen(["nice", self.wine, str(self.build / "launcher.exe")], cwd=work, env=env,
                                    stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        first, trace_size = None, 0
        while proc.poll() is None:
            now = time.perf_counter() - start
            if first is None and has_line(record):
                first = now
            if trace.stat().st_size != trace_size:
                trace_size = trace.stat().st_size
                box = BOX.search(trace.read_text(errors="replace"))
                if box:
                    proc.kill()
                    proc.wait()
                    text = box[1].replace('\\"', '"')
                    raise Failed(f'{name}: an "app throw" box: {text}')
            if now > TIMEOUT:
                proc.kill()
                proc.wait()
                raise Failed(f"{name}: still running after {TIMEOUT} s")
            time.sleep(0.001)
        end = time.perf_counter() - start
        if first is None and has_line(record):
            first = end
        if first is None:
            said = self.first_lines(trace.read_text(errors="replace"))
            raise Failed(f"{name}: the launcher ended (exit code {proc.returncode}) and the game never"
                         f" started; Wine said: {' / '.join(said) or 'nothing'}")
        lines = record.read_text(encoding="utf-8").splitlines()
        if not lines[0].startswith("pid ") or "map 1" not in lines:
            raise Failed(f"{name}: the game did not start on its map: {lines[:6]}")
        left = sorted(p.name for p in work.iterdir())
        if left != [DATA]:
            raise Failed(f"{name}: left {left} in its working directory, not only {DATA}")
        return first, end

    def check_install(self, where):
        found = {p.relative_to(where).as_posix(): p for p in where.rglob("*") if p.is_file()}
        if sorted(found) != sorted(self.expected):
            raise Failed(f"first start: installed {sorted(found)}, not {sorted(self.expected)}")
        for name, path in found.items():
            size, crc = file_figures(path)
            if (size, crc) != self.expected[name]:
                raise Failed(f"first start: wrote {name} wrong ({size} bytes, CRC {crc:08x})")

    def run(self, figures, overhead):
        """The first and the later start, into figures."""
        figures["overhead"] = int(overhead)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        work = self.run_dir / "game"
        work.mkdir(parents=True)
        try:
            figures["first_line_s"], figures["first_exit_s"] = self.start(work, "first start")
            self.check_install(work / DATA)
            figures["later_line_s"], figures["later_exit_s"] = self.start(work, "later start")
        except Failed as failure:
            figures["failed_at"], figures["error"] = "the run under Wine", [str(failure)]
        shutil.rmtree(self.run_dir, ignore_errors=True)


def step(wine, build, manifest, run_dir, log, step_no, mb, t0, t1, t2, build_ok, overhead):
    """The step's figures in LOG.json; prints its verdict, good or bad."""
    s = Step(wine, build, manifest, run_dir, log)
    figures = {"step": int(step_no), "mb": int(mb), "bytes": int(mb) * 1_000_000,
               "archive_s": float(t1) - float(t0), "build_s": float(t2) - float(t1)}
    if build_ok != "1":
        figures["failed_at"], figures["error"] = s.build_failure()
    else:
        s.run(figures, overhead)
    figures["verdict"] = "bad" if "failed_at" in figures else "good"
    Path(log + ".json").write_text(json.dumps(figures, indent=2) + "\n")
    print(figures["verdict"])


# -- the result --

def size(s):
    return f"{s['mb']:,} MB ({s['bytes']:,} bytes)"


def duration(seconds):
    m, s = divmod(round(seconds), 60)
    return f"{m} min {s} s" if m else f"{s} s"


def seconds(s, key, scale=1, unit="s", digits=1):
    return f"{s[key] * scale:.{digits}f} {unit}" if key in s else ""


def report(steps_dir, md, started, ended, source, ld, wine):
    steps = [json.loads(p.read_text()) for p in sorted(Path(steps_dir).glob("*.json"))]
    good = max((s for s in steps if s["verdict"] == "good"), key=lambda s: s["mb"], default=None)
    bad = min((s for s in steps if s["verdict"] == "bad"), key=lambda s: s["mb"], default=None)
    rows = []
    if good:
        exe = good["bytes"] + good["overhead"]
        gib2 = 1 << 31
        rows += [("largest good size", size(good)),
                 ("launcher.exe minus the archive, there", f"{good['overhead']:,} bytes"),
                 ("launcher.exe, there", f"{exe:,} bytes, {abs(gib2 - exe):,} {'under' if exe <= gib2 else 'over'} 2 GiB"),
                 ("first start there: spawn to the game's first line (to the launcher's exit)",
                  f"{good['first_line_s']:.1f} s ({good['first_exit_s']:.1f} s)"),
                 ("later start there: spawn to the game's first line (to the launcher's exit)",
                  f"{good['later_line_s'] * 1000:.0f} ms ({good['later_exit_s']:.1f} s)")]
    else:
        rows.append(("largest good size", "none: the lowest size tried failed"))
    if bad:
        rows += [("smallest bad size", size(bad)), ("what failed there", f"{bad['failed_at']} (its first lines below)")]
    else:
        rows.append(("smallest bad size", "none: the highest size tried was good"))
    rows.append(("the whole run", f"{duration(float(ended) - float(started))}, {len(steps)} steps"))
    log = [[str(s["step"]), size(s), s["verdict"], seconds(s, "archive_s", digits=0), seconds(s, "build_s", digits=0),
            seconds(s, "first_line_s"), seconds(s, "later_line_s", 1000, "ms", 0), s.get("failed_at", "")]
           for s in steps]
    text = (f"# The largest archive one launcher carries\n\n"
            f"Launcher built from {source}: Release, default settings, `-DLAUNCHER_PAYLOAD_ZIP=` an archive"
            f" of vant.exe, the map and one stored entry filling it up to the size; {ld}; {wine}."
            f" 1 MB = 1,000,000 bytes. One run of each start, under `nice`.\n\n"
            + markdown(["", ""], rows))
    if bad:
        text += (f"\nThe first lines of what failed at {bad['mb']:,} MB:\n\n```text\n"
                 + "\n".join(bad["error"]) + "\n```\n")
    text += "\n## Steps, in the order run\n\n" + markdown(
        ["step", "archive", "verdict", "writing the archive", "build", "first start, to the game's first line",
         "later start, to the game's first line", "what failed"], log)
    Path(md).write_text(text)
    print()
    print(text, end="")


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    {"archive": write_archive, "step": step, "report": report}[command](*args)
