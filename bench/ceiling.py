#!/usr/bin/env python3
"""The Python half of bench/ceiling: the archive of a size, the run of the
launcher at the limit under Wine with its checks, and the result.

    ceiling.py archive BYTES GAME_EXE ZIP MANIFEST [--sparse]
    ceiling.py many ENTRIES GAME_EXE ZIP MANIFEST
    ceiling.py step WINE BUILD_DIR MANIFEST RUN_DIR LOG BYTES T0 T1 T2 T3 T4 BUILD_OK VERIFIED LAUNCHER_SIZE
    ceiling.py report STEPS_DIR MD STARTED ENDED SOURCE WINE OSSLSIGNCODE OVER REFUSED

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
from pack import ATTR_ARCHIVE, DOS_DATE, DOS_TIME, VERSION, prepare, write_records  # noqa: E402
from zip_format import CENTRAL, CENTRAL_SIG, END, END_SIG, LOCAL, LOCAL_SIG, STORED, name_flags  # noqa: E402

TIMEOUT = 1800   # seconds: a first start of gigabytes under Wine, with room to spare
BOX = re.compile(r'MSGBOX_OnInit L"(.*)"')


# -- the archive --

def local(name, crc, length):
    raw = name.encode()
    return LOCAL.pack(LOCAL_SIG, VERSION, name_flags(name), STORED, DOS_TIME, DOS_DATE,
                      crc, length, length, len(raw), 0) + raw


def write_archive(size, game_exe, zip_path, manifest, sparse=None):
    """Exactly size bytes: vant.exe, the map and one stored entry of the
    same pseudo-random MiB over and over, written as it goes, so that no
    size costs memory or deflate time; the records' layouts and field
    values come from the payload tools. --sparse leaves the entry's data a
    hole with a CRC of 0, for an archive that only the configure reads."""
    size = int(size)
    small = [("vant.exe", Path(game_exe).read_bytes()),
             ("worlds/Quillmarsh/Quillmarsh.map",
              Path(ROOT, "payload/demo/worlds/Quillmarsh/Quillmarsh.map").read_bytes())]
    filler = "filler.bin"
    records = sum(LOCAL.size + CENTRAL.size + 2 * len(n) for n in [filler] + [n for n, _ in small])
    fill = size - records - sum(len(d) for _, d in small) - END.size
    if fill < 0:
        sys.exit(f"ceiling: {size} bytes cannot hold vant.exe and the map")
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
        if sparse:
            f.seek(fill, os.SEEK_CUR)
            left = 0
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


def write_many(entries, game_exe, zip_path, manifest):
    """The game and its map among small files, entries in all: more than
    the 65,535 a ZIP end record counts, so that the packer writes ZIP64
    end records, in folders of a thousand."""
    files = [("vant.exe", Path(game_exe).read_bytes()),
             ("worlds/Quillmarsh/Quillmarsh.map",
              Path(ROOT, "payload/demo/worlds/Quillmarsh/Quillmarsh.map").read_bytes())]
    files += [(f"many/{i // 1000:03}/{i % 1000:03}.txt", b"%d\n" % i) for i in range(int(entries) - len(files))]
    write_records(zip_path, [prepare(name, data, STORED) for name, data in files])
    Path(manifest).write_text(json.dumps({n: [len(d), zlib.crc32(d)] for n, d in files}) + "\n")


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


def step(wine, build, manifest, run_dir, log, size, t0, t1, t2, t3, t4, build_ok, verified, launcher_size):
    """The figures of the launcher at the limit in LOG.json."""
    s = Step(wine, build, manifest, run_dir, log)
    figures = {"bytes": int(size), "launcher_bytes": int(launcher_size), "archive_s": float(t1) - float(t0),
               "configure_s": float(t2) - float(t1), "build_s": float(t3) - float(t2),
               "verify_s": float(t4) - float(t3), "verified": verified == "1"}
    if build_ok != "1":
        figures["failed_at"], figures["error"] = s.build_failure()
    elif verified != "1":
        figures["failed_at"] = "the signature's verification"
        figures["error"] = s.first_lines(Path(log + ".verify.log").read_text(errors="replace"), 8)
    else:
        s.run(figures, int(launcher_size) - int(size))
    Path(log + ".json").write_text(json.dumps(figures, indent=2) + "\n")
    print("good" if "failed_at" not in figures else f"bad: {figures['failed_at']}")


# -- the result --

def duration(seconds):
    m, s = divmod(round(seconds), 60)
    return f"{m} min {s} s" if m else f"{s} s"


def refusal(configure_log):
    """The configure's own words: its error, without CMake's frame."""
    lines = [line.strip() for line in Path(configure_log).read_text(errors="replace").splitlines()]
    said = [line for line in lines if line and not line.startswith(("CMake Error", "Call Stack", "--", "See also"))
            and "CMakeLists.txt" not in line]
    return " ".join(said[:8])


def report(steps_dir, md, started, ended, source, wine, osslsigncode, over, refused):
    s = json.loads(Path(steps_dir, "under.json").read_text())
    limit_file = (1 << 32) - (64 << 10)
    rows = [("archive", f"{s['bytes']:,} bytes (the largest the configure takes)"),
            ("launcher.exe, signed", f"{s['launcher_bytes']:,} bytes, {limit_file - s['launcher_bytes']:,} under "
                                     f"4 GiB less 64 KiB ({limit_file:,})"),
            ("writing the archive; configure; build and sign; verify",
             f"{s['archive_s']:.0f} s; {s['configure_s']:.0f} s; {s['build_s']:.0f} s; {s['verify_s']:.0f} s"),
            ("signature", "verified (`osslsigncode verify`)" if s["verified"] else "NOT verified")]
    if "failed_at" in s:
        rows.append(("what failed", f"{s['failed_at']}: {' / '.join(s['error'])}"))
    else:
        rows += [("first start: spawn to the game's first line (to the launcher's exit)",
                  f"{s['first_line_s']:.1f} s ({s['first_exit_s']:.1f} s), every file exact"),
                 ("later start: spawn to the game's first line (to the launcher's exit)",
                  f"{s['later_line_s'] * 1000:.0f} ms ({s['later_exit_s']:.1f} s)")]
    many_file = Path(steps_dir, "many.json")
    if many_file.exists():
        m = json.loads(many_file.read_text())
        entries = len(json.loads(Path(steps_dir).parent.joinpath("archive.json").read_text()))
        rows.append((f"a game of {entries:,} entries ({m['bytes']:,} bytes, ZIP64 end records)",
                     f"{m['failed_at']}: {' / '.join(m['error'])}" if "failed_at" in m else
                     f"first start {m['first_line_s']:.1f} s, every file exact; later start "
                     f"{m['later_line_s'] * 1000:.0f} ms"))
    said = refusal(Path(steps_dir, "over.configure.log"))
    rows.append((f"one byte more ({int(over):,} bytes)",
                 f"refused at configure: {said}" if refused == "1" else "NOT refused: the configure took it"))
    rows.append(("the whole run", duration(float(ended) - float(started))))
    text = (f"# The largest archive one launcher carries\n\n"
            f"Launcher built from {source}: Release, default settings, signed with a certificate of the run's own, "
            f"`-DLAUNCHER_PAYLOAD_ZIP=` an archive of vant.exe, the map and one stored entry filling it up to the "
            f"size; {wine}; {osslsigncode}. One run of each start, under `nice`.\n\n" + markdown(["", ""], rows))
    Path(md).write_text(text)
    print()
    print(text, end="")


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    if command == "archive" and args[-1] == "--sparse":
        args[-1] = True
    {"archive": write_archive, "many": write_many, "step": step, "report": report}[command](*args)
