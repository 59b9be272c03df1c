#!/usr/bin/env python3
"""cvaudio on PipeWire's native interface next to cvaudio on its pulse server, in one run.

On one private PipeWire (with WirePlumber and its pulse server), plays the gated tone of
compare_parec.py (200 ms of 1 kHz every second) into the default sink for SECONDS, with the
player's latency at LATENCY ms (20 by default), while the same cvaudio build captures 'S' and 'M'
under a host shell, once with CVAUDIO_BACKEND=pipewire and once with CVAUDIO_BACKEND=pulse;
ROUNDS such pairs, the order alternating. For each run it prints the CPU time of cvaudio and of
the server's daemons (pipewire, wireplumber, pipewire-pulse) while it ran, and the median
play-to-frame latency; then, over the rounds, the median ratio of the totals (native / pulse)
and each path's own CPU per second of audio.

Usage: compare_native.py [--cvaudio PATH] [--seconds 30] [--rounds 3] [--latency-msec 20]
Not run in CI: it takes 2 x ROUNDS x SECONDS.
"""
import argparse
import os
import statistics
import sys

import compare_parec as cp


def player_at(latency_msec):
    """compare_parec's player, at another latency of its own stream."""

    class Player(cp.Player):
        def __init__(self, server, seconds, device="spk"):
            self.proc = cp.subprocess.Popen(
                ["pacat", "--playback", f"--device={device}", "--raw", "--format=float32le",
                 f"--rate={cp.RATE}", "--channels=2", f"--latency-msec={latency_msec}"],
                env=server.env, stdin=cp.subprocess.PIPE)
            self.seconds = seconds
            self.onsets = []
            self.thread = cp.threading.Thread(target=self._run, daemon=True)

    return Player


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--cvaudio", default=os.path.join(here, "../../../build/default/audio/cvaudio"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-msec", type=int, default=20)
    args = ap.parse_args()
    if not os.access(args.cvaudio, os.X_OK):
        sys.exit(f"no cvaudio at {args.cvaudio}: build it, or pass --cvaudio")
    cp.Player = player_at(args.latency_msec)
    server = cp.Server("pipewire")
    base = dict(server.env)
    runs = {"native": [], "pulse": []}
    try:
        for r in range(args.rounds):
            order = ["native", "pulse"] if r % 2 == 0 else ["pulse", "native"]
            for path in order:
                server.env = dict(base, CVAUDIO_BACKEND="pipewire" if path == "native" else "pulse")
                own, srv, lat, onsets = cp.measure(server, [args.cvaudio], cp.read_cvaudio,
                                                   args.seconds, host=True)
                runs[path].append((own, srv, lat, onsets))
                med = statistics.median(lat) * 1000 if lat else float("nan")
                print(f"round {r + 1} {path:6s} cpu {own:6.2f} s + server {srv:6.2f} s ="
                      f" {own + srv:6.2f} s; latency median {med:6.1f} ms"
                      f" ({len(lat)}/{onsets} onsets)", flush=True)
    finally:
        server.env = base
        server.stop()
    ratios = [(n[0] + n[1]) / (p[0] + p[1]) for n, p in zip(runs["native"], runs["pulse"])
              if p[0] + p[1] > 0]
    print(f"server: pipewire, {args.seconds:g} s of a gated 1 kHz tone a run, player latency"
          f" {args.latency_msec} ms, {args.rounds} rounds; cvaudio: {args.cvaudio}")
    if ratios:
        print(f"total cpu ratio native/pulse (process + server): median"
              f" {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    # The run lasts SECONDS of played tone plus the 1 s after it that measure() counts.
    audio = args.seconds + 1.0
    for path, rs in runs.items():
        own = statistics.median(r[0] for r in rs)
        srv = statistics.median(r[1] for r in rs)
        lat = [x for r in rs for x in r[2]]
        med = statistics.median(lat) * 1000 if lat else float("nan")
        print(f"{path:6s} own cpu {own / audio * 1000:5.2f} ms per second of audio, server"
              f" {srv / audio * 1000:5.2f} ms/s; latency median {med:5.1f} ms")


if __name__ == "__main__":
    main()
