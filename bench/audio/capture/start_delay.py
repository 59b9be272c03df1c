#!/usr/bin/env python3
"""How soon sound that already plays when cvaudio starts reaches 'S', on private servers.

A quiet 440 Hz tone plays on the default sink (a null sink); after LEAD seconds cvaudio is started
(under a host shell, so that the player is none of the host's) and read for a few seconds. For
each run it prints the sample index of the first sound in 'S' in ms (the clock starts with the
capture, so this is how much of the playing sound was lost), and when the process wrote its first
'S' frame and its first sound, counted from its start. A summary per server and player latency
gives the median and the worst of the runs.

The lead matters on PulseAudio: an idle null sink renders up to 2 s of silence ahead, and a player
that arrives then is not rendered (not heard, not monitored) until that block has passed. Sound
that "plays" before that is not playing yet, so the lead is 3 s by default.

Usage: start_delay.py [--cvaudio PATH] [--server pulseaudio|pipewire|both] [--runs 5]
                      [--player-latency-msec 20,0] [--lead 3] [--show-log]
A player latency of 0 leaves the player's own default (paplay: 2 s of buffer).
Not run in CI (about 6 s per run).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_parec import Server, under_host  # noqa: E402
from soak import Capture, write_wav  # noqa: E402

OUT = 16000
THRESHOLD = 0.005  # the tone plays at 0.02


def first_sound(samples):
    return next((i for i, v in enumerate(samples) if abs(v) > THRESHOLD), None)


def one_run(server, cvaudio, tone, latency_msec, lead, seconds=2.5):
    latency = [f"--latency-msec={latency_msec}"] if latency_msec else []
    player = subprocess.Popen(["paplay", "--device=spk"] + latency + [tone],
                              env=server.env, stderr=subprocess.DEVNULL)
    try:
        time.sleep(lead)
        t0 = time.monotonic()
        cap = Capture(server, under_host([cvaudio]))
        first_frame = first_heard = None
        seen = 0
        # The reader keeps the frames; here we only note when the first ones came.
        while time.monotonic() - t0 < seconds:
            time.sleep(0.002)
            count = cap.counts()[0]
            if count and first_frame is None:
                first_frame = time.monotonic() - t0
            if first_heard is None and count > seen:
                with cap.lock:
                    if first_sound(cap.s[seen:count]) is not None:
                        first_heard = time.monotonic() - t0
                seen = count
        cap.finish()
    finally:
        player.kill()
        player.wait()
    at = first_sound(cap.s)
    return (at * 1000.0 / OUT if at is not None else None), first_frame, first_heard


def run_server(kind, args, latency_msec):
    server = Server(kind)
    delays = []
    try:
        tone = os.path.join(server.dir, "tone.wav")
        write_wav(tone, 60, tone=440)
        for r in range(args.runs):
            delay, frame, heard = one_run(server, args.cvaudio, tone, latency_msec, args.lead)
            fmt = lambda t: f"{t * 1000:5.0f} ms" if t is not None else "   none"
            print(f"{kind}, player latency {latency_msec or 'default'}, run {r + 1}:"
                  " first sound at 'S' sample "
                  + (f"{delay:6.1f} ms" if delay is not None else "  none")
                  + f"; process: first 'S' frame {fmt(frame)}, first sound {fmt(heard)}",
                  flush=True)
            if args.show_log:
                with open(os.path.join(server.dir, "cvaudio.log")) as log:
                    sys.stdout.write(log.read())
            delays.append(delay if delay is not None else float("inf"))
    finally:
        server.stop()
    return delays


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--cvaudio", default=os.path.join(here, "../../../build/default/audio/cvaudio"))
    ap.add_argument("--server", choices=("pulseaudio", "pipewire", "both"), default="both")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--player-latency-msec", default="20,0",
                    help="comma-separated; 0 is the player's default")
    ap.add_argument("--lead", type=float, default=3.0,
                    help="seconds the tone plays before cvaudio starts")
    ap.add_argument("--show-log", action="store_true", help="print cvaudio's log of each run")
    args = ap.parse_args()
    if not os.access(args.cvaudio, os.X_OK):
        sys.exit(f"no cvaudio at {args.cvaudio}: build it, or pass --cvaudio")
    summary = []
    for kind in (("pulseaudio", "pipewire") if args.server == "both" else (args.server,)):
        for latency in (int(x) for x in args.player_latency_msec.split(",")):
            d = run_server(kind, args, latency)
            summary.append(f"{kind}: sound already playing reaches 'S' after median"
                           f" {statistics.median(d):.1f} ms, worst {max(d):.1f} ms ({len(d)} runs,"
                           f" player latency {f'{latency} ms' if latency else 'its default'})")
    print("\n".join(summary))


if __name__ == "__main__":
    main()
