#!/usr/bin/env python3
"""Times `cvcal --hae` against `khal list now 48h` on the same generated events and prints the
ratios: by default 10 000 events, a fifth of them weekly with an excluded date and a moved
instance, several attendees each. cvcal reads every file afresh on each run; khal builds an
SQLite cache on its first run and answers from it afterwards. Also prints cvcal's CPU time, its
peak memory against the calendars' size on disk, and the time of the status word.

Usage: bench/calendar/compare_khal.py [path/to/cvcal] [--runs N] [--events N] [--single]
           [--cores 0,1] [--no-khal]
  --single   cvcal reads the events as one calendar.ics (Evolution's local calendar); khal,
             which reads only vdirs, reads the same events as a vdir
  --cores    run both under taskset -c on these cores (default 0,1: two cores)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

KHAL_CONFIG = """[calendars]
[[bench]]
path = ~/.local/share/calendars/bench

[locale]
timeformat = %H:%M
dateformat = %Y-%m-%d
longdateformat = %Y-%m-%d
datetimeformat = %Y-%m-%d %H:%M
longdatetimeformat = %Y-%m-%d %H:%M
local_timezone = Europe/Helsinki
default_timezone = Europe/Helsinki
"""


def timed(cmd, env):
    """Elapsed seconds, output, CPU seconds and peak resident KiB of one run."""
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        pid = os.posix_spawnp(cmd[0], cmd, env, file_actions=[
            (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
            (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(cmd)} failed ({status})")
        out.seek(0)
        return elapsed, out.read(), usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def disk_size(path):
    total = 0
    for folder, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files)
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cvcal", nargs="?", default=os.path.join(ROOT, "build/default/calendar/cvcal"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--single", action="store_true")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--no-khal", action="store_true")
    args = parser.parse_args()
    if not os.access(args.cvcal, os.X_OK):
        sys.exit(f"{args.cvcal} not found; build the project first")
    if not args.no_khal and not shutil.which("khal"):
        sys.exit("khal is not installed (apt-get install khal)")

    home = tempfile.mkdtemp(prefix="cvcal-bench-")
    try:
        # khal reads the vdir under its own home; cvcal reads either the same vdir or the same
        # events as one calendar.ics.
        khal_home = os.path.join(home, "khal")
        vdir = os.path.join(khal_home, ".local/share/calendars/bench")
        make = [sys.executable, os.path.join(HERE, "make_vdir.py"), "--events", str(args.events),
                "--weekly-every", "5", "--exceptions"]
        if not args.no_khal or not args.single:
            subprocess.run(make + [vdir], check=True)
        cvcal_home = khal_home
        data = vdir
        if args.single:
            cvcal_home = os.path.join(home, "single")
            data = os.path.join(cvcal_home, ".local/share/evolution/calendar/system")
            subprocess.run(make + [data, "--single"], check=True)
        home = khal_home
        os.makedirs(os.path.join(home, ".config/khal"))
        with open(os.path.join(home, ".config/khal/config"), "w") as f:
            f.write(KHAL_CONFIG)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "TZ": "Europe/Helsinki", "LANG": "C.UTF-8"}
        cvcal_env = dict(env, HOME=cvcal_home)
        pin = ["taskset", "-c", args.cores] if args.cores else []

        khal_cmd = pin + ["khal", "list", "now", "48h"]
        cvcal_cmd = pin + [args.cvcal, "--hae"]
        word_cmd = pin + [args.cvcal]
        khal_first = timed(khal_cmd, env)[0] if not args.no_khal else None
        khal_runs, cvcal_runs, cpu_runs, peaks, word_runs = [], [], [], [], []
        meetings = 0
        for _ in range(args.runs):
            if not args.no_khal:
                khal_runs.append(timed(khal_cmd, env)[0])
            elapsed, out, cpu, peak = timed(cvcal_cmd, cvcal_env)
            cvcal_runs.append(elapsed)
            cpu_runs.append(cpu)
            peaks.append(peak)
            meetings = out.count(b'"otsikko"')
            word_runs.append(timed(word_cmd, cvcal_env)[0])
        cvcal_t = statistics.median(cvcal_runs)
        size = disk_size(data)
        target = (0.1 if not args.single else 0.2) if args.events <= 10000 else 1.0

        shape = "one calendar.ics" if args.single else "a vdir of one-event files"
        print(f"data: {args.events} events as {shape} ({size / 2**20:.1f} MiB), a fifth weekly "
              f"with exceptions; {meetings} records in the window; cores {args.cores or 'all'}")
        print(f"cvcal --hae            median {cvcal_t:.3f} s of {args.runs} runs "
              f"(target <= {target} s), CPU {statistics.median(cpu_runs):.3f} s")
        print(f"cvcal peak memory      {max(peaks) / 1024:.1f} MiB, "
              f"{max(peaks) * 1024 / size:.2f}x the calendars' size (target <= 3x)")
        print(f"cvcal status word      median {statistics.median(word_runs) * 1000:.1f} ms "
              f"(target <= 5 ms)")
        ok = cvcal_t <= target and max(peaks) * 1024 <= 3 * size
        if not args.no_khal:
            khal_t = statistics.median(khal_runs)
            print(f"khal list now 48h      first run {khal_first:.3f} s (builds its cache), "
                  f"then median {khal_t:.3f} s")
            print(f"ratio khal cached / cvcal: {khal_t / cvcal_t:.1f}x")
            print(f"ratio khal first run / cvcal: {khal_first / cvcal_t:.1f}x")
        print("targets met" if ok else "targets NOT met")
        return 0 if ok else 1
    finally:
        shutil.rmtree(os.path.dirname(home), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
