#!/usr/bin/env python3
"""Peak memory of cvframes over a long synthetic stream, against a short one.

A stream of LONG minutes (120 by default: two hours) and one of SHORT minutes (15) are made on
the fly, in 20 ms frames of both kinds as cvaudio writes them: a 440 Hz tone in 'S' and a
1 kHz tone in 'M', with a 20 ms hole of exact zeros every minute and 'M' losing 1.5 s half way.
Each goes through a pipe into `cvframes --live --plot P --wav D` (every output at once), and the
peak resident memory of cvframes (its own, from wait4) is printed with the time it took, then
the ratio of the two peaks. Memory that stays flat gives a ratio near 1; the target is at most
50 MB for the long stream.

Usage: cvframes_memory.py [--cvframes build/default/tools/cvframes] [--long 120] [--short 15]
Needs about 1 GB of free space in $TMPDIR per hour of stream, for the WAVE files.
"""
import argparse
import array
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

RATE = 16000
FRAME = 320  # 20 ms


def minute_blocks():
    """The bytes of one minute of both kinds, and the same minute with a 20 ms hole in 'S'."""
    n = RATE * 60
    s = array.array("f", (0.1 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(n)))
    m = array.array("f", (0.05 * math.sin(2 * math.pi * 1000 * i / RATE) for i in range(n)))
    holed = array.array("f", s)
    for i in range(RATE * 30, RATE * 30 + FRAME):
        holed[i] = 0.0
    if sys.byteorder == "big":
        for a in (s, m, holed):
            a.byteswap()

    def frames(sv, skip_m=range(0)):
        parts = []
        for at in range(0, n, FRAME):
            parts.append(struct.pack("<BI", ord("S"), FRAME) + sv[at:at + FRAME].tobytes())
            if at not in skip_m:
                parts.append(struct.pack("<BI", ord("M"), FRAME) + m[at:at + FRAME].tobytes())
        return b"".join(parts)

    lost = range(RATE * 10, RATE * 10 + int(1.5 * RATE))
    return frames(holed), frames(holed, skip_m=lost)


def start(cvframes, minutes, work):
    out = os.path.join(work, f"{minutes}min")
    os.makedirs(out, exist_ok=True)
    proc = subprocess.Popen(
        [cvframes, "--live", "--plot", os.path.join(out, "levels.png"), "--wav", out],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc, out


def run(proc, out, minutes, blocks):
    plain, lossy = blocks
    start = time.monotonic()
    for minute in range(minutes):
        proc.stdin.write(lossy if minute == minutes // 2 else plain)
    proc.stdin.close()
    summary = proc.stdout.read().decode()
    err = proc.stderr.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start  # of reading, drawing and writing
    if proc.returncode != 0:
        sys.exit(f"cvframes ended with status {proc.returncode}: {err}")
    shutil.rmtree(out)
    lines = [line for line in summary.splitlines() if " frames, " in line or "drift" in line or "no sound" in line]
    return usage.ru_maxrss / 1024, seconds, lines


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cvframes", default="build/default/tools/cvframes")
    p.add_argument("--long", type=int, default=120, help="minutes")
    p.add_argument("--short", type=int, default=15, help="minutes")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="cvframes-memory.") as work:
        # Both are started before any stream is made: the peak that wait4 reports counts the
        # memory the child had before it became cvframes, which is this script's at that moment.
        procs = {minutes: start(args.cvframes, minutes, work) for minutes in (args.short, args.long)}
        blocks = minute_blocks()
        peaks = {}
        for minutes in (args.short, args.long):
            peak, seconds, lines = run(*procs[minutes], minutes, blocks)
            peaks[minutes] = peak
            print(f"{minutes:4d} min: peak memory {peak:6.1f} MB, {seconds:6.1f} s")
            for line in lines:
                print("          " + line)
    ratio = peaks[args.long] / peaks[args.short]
    print(f"ratio {args.long} min / {args.short} min: {ratio:.2f}")
    verdict = "within" if peaks[args.long] <= 50 else "BEYOND"
    print(f"{args.long} min: {peaks[args.long]:.1f} MB, {verdict} the 50 MB target")
    return 0 if peaks[args.long] <= 50 else 1


if __name__ == "__main__":
    sys.exit(main())
