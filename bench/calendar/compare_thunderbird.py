#!/usr/bin/env python3
"""Times `cvcal --hae` on the same generated events kept two ways: as a vdir of .ics files
(the file store) and in a Thunderbird profile into which the real Thunderbird imported them
(local.sqlite). Prints both medians and the ratio Thunderbird / files (target: at most 1).

Usage: bench/calendar/compare_thunderbird.py [path/to/cvcal] [--runs N] [--events N] [--keep DIR]

Thunderbird's import of 10 000 events takes a few minutes; --keep DIR keeps the generated data
in DIR and reuses it on the next run.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MAKE_PROFILES = os.path.join(ROOT, "tests/calendar/thunderbird/make_profiles.py")


def timed(cvcal, home):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "TZ": "Europe/Helsinki"}
    start = time.perf_counter()
    done = subprocess.run([cvcal, "--hae"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"cvcal failed ({done.returncode})")
    return elapsed, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cvcal", nargs="?", default=os.path.join(ROOT, "build/default/calendar/cvcal"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--keep", help="keep (and reuse) the generated data in this folder")
    args = parser.parse_args()
    if not os.access(args.cvcal, os.X_OK):
        sys.exit(f"{args.cvcal} not found; build the project first")
    if not shutil.which("thunderbird"):
        sys.exit("thunderbird is not installed")

    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="cvcal-tb-bench-")
    try:
        files_home = os.path.join(work, "files")
        vdir = os.path.join(files_home, ".local/share/calendars/bench")
        tb = os.path.join(work, "tb")
        tb_home = os.path.join(tb, "home")
        if not os.path.exists(os.path.join(tb, "calendars.json")):
            make(args, work, vdir, tb)
        run(args, files_home, tb_home)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def make(args, work, vdir, tb):
    subprocess.run([sys.executable, os.path.join(HERE, "make_vdir.py"), vdir,
                    "--events", str(args.events)], check=True)
    # The same events as one file, for Thunderbird's importer.
    one = os.path.join(work, "all.ics")
    with open(one, "w", newline="") as out:
        out.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//cv bench//EN\r\n")
        for name in sorted(os.listdir(vdir)):
            text = open(os.path.join(vdir, name), newline="").read()
            body = text.split("BEGIN:VEVENT", 1)[1].rsplit("END:VEVENT", 1)[0]
            out.write("BEGIN:VEVENT" + body + "END:VEVENT\r\n")
        out.write("END:VCALENDAR\r\n")
    print(f"importing {args.events} events into Thunderbird ...", flush=True)
    began = time.perf_counter()
    subprocess.run([sys.executable, MAKE_PROFILES, tb, "--import", one], check=True)
    print(f"  took {time.perf_counter() - began:.1f} s", flush=True)
    store = subprocess.run(["find", tb, "-name", "local.sqlite", "-size", "+1"],
                           stdout=subprocess.PIPE, text=True).stdout.split()
    for path in store:
        print(f"  {path}: {os.path.getsize(path) / 1e6:.1f} MB")


def run(args, files_home, tb_home):
    files_out = timed(args.cvcal, files_home)[1]
    tb_out = timed(args.cvcal, tb_home)[1]
    # Events that start at the same moment may come in another order.
    same = sorted(json.dumps(e, sort_keys=True) for e in json.loads(files_out)) == sorted(
        json.dumps(e, sort_keys=True) for e in json.loads(tb_out))
    print("the two lists hold the same records" if same else "THE TWO LISTS DIFFER")
    print(f"both list {files_out.count(b'otsikko')} / {tb_out.count(b'otsikko')} events")
    files_times, tb_times = [], []
    for _ in range(args.runs):  # interleaved, so that load on the machine hits both alike
        files_times.append(timed(args.cvcal, files_home)[0])
        tb_times.append(timed(args.cvcal, tb_home)[0])
    f, t = statistics.median(files_times), statistics.median(tb_times)
    print(f"files (vdir, {args.events} .ics): median {f:.3f} s over {args.runs} runs")
    print(f"Thunderbird (local.sqlite):      median {t:.3f} s over {args.runs} runs")
    print(f"ratio Thunderbird / files: {t / f:.2f}")


if __name__ == "__main__":
    main()
