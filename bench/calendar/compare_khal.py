#!/usr/bin/env python3
"""Times `cvcal --hae` against `khal list now 48h` on the same generated vdir of 10 000 events
and prints both ratios. cvcal reads every file afresh on each run; khal builds an SQLite cache
on its first run and answers from it afterwards.

Usage: bench/calendar/compare_khal.py [path/to/cvcal] [--runs N] [--events N]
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
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr.decode()[:400]}")
    return elapsed, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cvcal", nargs="?", default=os.path.join(ROOT, "build/default/calendar/cvcal"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--events", type=int, default=10000)
    args = parser.parse_args()
    if not os.access(args.cvcal, os.X_OK):
        sys.exit(f"{args.cvcal} not found; build the project first")
    if not shutil.which("khal"):
        sys.exit("khal is not installed (apt-get install khal)")

    home = tempfile.mkdtemp(prefix="cvcal-bench-")
    try:
        vdir = os.path.join(home, ".local/share/calendars/bench")
        subprocess.run([sys.executable, os.path.join(HERE, "make_vdir.py"), vdir,
                        "--events", str(args.events)], check=True)
        os.makedirs(os.path.join(home, ".config/khal"))
        with open(os.path.join(home, ".config/khal/config"), "w") as f:
            f.write(KHAL_CONFIG)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "TZ": "Europe/Helsinki", "LANG": "C.UTF-8"}

        khal_cmd = ["khal", "list", "now", "48h"]
        cvcal_cmd = [args.cvcal, "--hae"]
        khal_first, _ = timed(khal_cmd, env)
        khal_runs, cvcal_runs = [], []
        meetings = 0
        for _ in range(args.runs):
            khal_runs.append(timed(khal_cmd, env)[0])
            elapsed, out = timed(cvcal_cmd, env)
            cvcal_runs.append(elapsed)
            meetings = out.count(b'"otsikko"')
        cvcal_t = statistics.median(cvcal_runs)
        khal_t = statistics.median(khal_runs)

        print(f"data: {args.events} one-file events, every tenth weekly; {meetings} records in the window")
        print(f"cvcal --hae            median {cvcal_t:.3f} s of {args.runs} runs (target < 0.2 s)")
        print(f"khal list now 48h      first run {khal_first:.3f} s (builds its cache), "
              f"then median {khal_t:.3f} s")
        print(f"ratio khal cached / cvcal: {khal_t / cvcal_t:.1f}x (target >= 3x)")
        print(f"ratio khal first run / cvcal: {khal_first / cvcal_t:.1f}x")
        ok = cvcal_t < 0.2 and khal_t / cvcal_t >= 3
        print("targets met" if ok else "targets NOT met")
        return 0 if ok else 1
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
