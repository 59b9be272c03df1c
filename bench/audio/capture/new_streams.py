#!/usr/bin/env python3
"""How much of the start of each new stream 'S' loses while players come and go, on private servers.

cvaudio runs under a parent that plays a quiet 400 Hz tone itself (so the tap records one monitor
stream per sink input and leaves the parent's out). Meanwhile short players start one every
INTERVAL seconds, each a burst of DURATION seconds of one tone, at 0.1 of full scale, with a 5 ms
notch at its middle as a marker. The tones take turns over slots 600 Hz apart (600 Hz to 6 kHz),
so that players that overlap never share a frequency and one player's burst is found in 'S' by
its own tone. Edges are found with a 5 ms demodulator at half the tone's level (so its delay
cancels): what the span from the burst's onset to its notch lacks is the start that was lost;
what the span from the notch to the burst's end lacks, the end (a server may end a monitor stream
before it delivered its last data). A burst not found at all counts as lost whole.

Prints per server the median, the 95th percentile and the worst loss of the start, how many
players lost more than 20 ms of it, the median and worst loss of the end, and the level of the
parent's tone in 'S' (it must stay out).

Usage: new_streams.py [--cvaudio PATH] [--parent-player PATH] [--server pulseaudio|pipewire|both]
                      [--players 1200] [--interval 0.1] [--duration 0.5]
                      [--player-latency-msec 20] [--warmup 3] [--show-log]
Not run in CI: it takes PLAYERS x INTERVAL seconds per server, plus the analysis.
"""
import argparse
import math
import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_parec import Server  # noqa: E402
from soak import Capture  # noqa: E402

OUT = 16000
RATE = 48000
AMPLITUDE = 0.1
PARENT_FREQ = 400  # a multiple of 200 Hz away from every slot: the demodulator's nulls
SLOT_STEP = 600
MAX_SLOTS = 10
WINDOW = 80  # 5 ms at 16 kHz; its nulls fall every 200 Hz
LIMIT_MS = 20


NOTCH = 0.005


def write_burst(path, freq, seconds):
    n = int(round(seconds * RATE))
    notch = range(int(round(seconds / 2 * RATE)), int(round((seconds / 2 + NOTCH) * RATE)))
    data = bytearray()
    for i in range(n):
        v = 0 if i in notch else AMPLITUDE * math.sin(2 * math.pi * freq * i / RATE)
        data += struct.pack("<h", int(32767 * v))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def envelope(s, freq, a, b, window=WINDOW):
    """Level of `freq` in s[a:b] over a sliding window, one value per sample (ending there)."""
    a, b = max(0, a), min(len(s), b)
    period = OUT // math.gcd(freq, OUT)
    cos_t = [math.cos(2 * math.pi * freq * k / OUT) for k in range(period)]
    sin_t = [math.sin(2 * math.pi * freq * k / OUT) for k in range(period)]
    re = [0.0] * (b - a)
    im = [0.0] * (b - a)
    for j, n in enumerate(range(a, b)):
        v = s[n]
        re[j] = v * cos_t[n % period]
        im[j] = -v * sin_t[n % period]
    out = []
    sr = si = 0.0
    scale = 2.0 / window
    for j in range(b - a):
        sr += re[j]
        si += im[j]
        if j >= window:
            sr -= re[j - window]
            si -= im[j - window]
        out.append(scale * math.hypot(sr, si))
    return a, out


def edges(s, freq, a, b):
    """Where `freq` first rises to half its level in s[a:b], where its notch falls below it, and
    where it last falls below it ('S' indices; the notch None when no dip of about its width is
    found), or None when the tone is not there."""
    start, env = envelope(s, freq, a, b)
    half = AMPLITUDE / 2
    first = next((j for j, v in enumerate(env) if v >= half), None)
    if first is None:
        return None
    last = next(j for j in range(len(env) - 1, -1, -1) if env[j] >= half)
    # Dips below half between the two: the notch is the one nearest its own width (a gap in 'S'
    # is another dip, of another width).
    notch, best, j = None, None, first
    while j < last:
        if env[j] < half:
            k = j
            while k < last and env[k] < half:
                k += 1
            miss = abs((k - j) - NOTCH * OUT)
            if (k - j) <= 2 * NOTCH * OUT and (best is None or miss < best):
                notch, best = j, miss
            j = k
        else:
            j += 1
    return start + first, None if notch is None else start + notch, start + last + 1


def percentile(xs, p):
    xs = sorted(xs)
    k = (len(xs) - 1) * p / 100.0
    lo, hi = math.floor(k), math.ceil(k)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def run_server(kind, args):
    server = Server(kind)
    try:
        # Enough slots that a slot's next player starts well after its last one ended.
        slots = min(MAX_SLOTS, max(2, math.ceil(2 * args.duration / args.interval)))
        if slots * args.interval < args.duration + 0.2:
            sys.exit(f"an interval of {args.interval} s leaves too few tones for {args.duration} s"
                     " bursts")
        freqs = [SLOT_STEP * (i + 1) for i in range(slots)]
        files = []
        for f in freqs:
            files.append(os.path.join(server.dir, f"burst{f}.wav"))
            write_burst(files[-1], f, args.duration)
        latency = ([f"--latency-msec={args.player_latency_msec}"]
                   if args.player_latency_msec else [])
        cap = Capture(server, [args.parent_player, "self", str(PARENT_FREQ), "0.02", "--",
                               args.cvaudio])
        # The tap is up once 'S' flows; a freshly started server's monitors give nothing for
        # about two seconds more, and the start of the capture is not what is measured here.
        deadline = time.monotonic() + 20
        while cap.counts()[0] == 0:
            if time.monotonic() > deadline:
                sys.exit(f"{kind}: cvaudio wrote no 'S' frame in 20 s")
            time.sleep(0.002)
        t0 = time.monotonic()  # about where 'S' starts counting
        time.sleep(args.warmup)
        launches, running = [], []
        first = time.monotonic() + 0.05
        for k in range(args.players):
            due = first + k * args.interval
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            launches.append(time.monotonic() - t0)
            running.append(subprocess.Popen(
                ["paplay", "--device=spk"] + latency + [files[k % slots]], env=server.env,
                stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            running = [p for p in running if p.poll() is None]
            if k % 100 == 99:
                print(f"{kind}: {k + 1} of {args.players} players", flush=True)
        for p in running:
            p.wait()
        time.sleep(1.0)
        cap.finish()
        if args.show_log:
            with open(os.path.join(server.dir, "cvaudio.log")) as log:
                sys.stdout.write(log.read())
    finally:
        server.stop()

    s = cap.s
    n = int(round(args.duration * OUT))

    def found(k, offset, before, after):
        at = int((launches[k] + offset) * OUT)
        return edges(s, freqs[k % slots], at - int(before * OUT), at + n + int(after * OUT))

    # The launch times are our clock, 'S' counts the capture's: their offset (and the player's
    # own start-up) from the ends of the bursts, which a lost start leaves where they are.
    ends = []
    for k in range(0, args.players, max(1, args.players // 50)):
        got = found(k, 0.0, 0.3, min(0.5, slots * args.interval - args.duration - 0.1))
        if got:
            ends.append(got[2] / OUT - launches[k] - args.duration)
    if not ends:
        return kind, None
    offset = statistics.median(ends)
    half = args.duration / 2
    losses, end_losses, lost_whole, unmarked = [], [], 0, 0
    for k in range(args.players):
        got = found(k, offset, 0.15, 0.1)
        if got is None:
            lost_whole += 1
            losses.append(args.duration * 1000.0)
            continue
        onset, notch, end = got
        if notch is None or notch - onset > half * OUT + 0.002 * OUT:
            # The marker itself was lost (or a gap hides it): the whole span counts as start.
            unmarked += 1
            losses.append(max(0.0, args.duration - (end - onset) / OUT) * 1000.0)
            continue
        losses.append(max(0.0, half - (notch - onset) / OUT) * 1000.0)
        end_losses.append(max(0.0, half - (end - notch) / OUT) * 1000.0)
    # The parent's level over 100 ms windows: the bursts' own edges leave brief traces at any
    # frequency in 5 ms.
    _, env = envelope(s, PARENT_FREQ, 0, len(s), window=OUT // 10)
    parent = max(env) if env else 0.0
    return kind, dict(losses=losses, end_losses=end_losses, lost_whole=lost_whole,
                      unmarked=unmarked, offset=offset, parent=parent)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "../../../build/default")
    ap.add_argument("--cvaudio", default=os.path.join(build, "audio/cvaudio"))
    ap.add_argument("--parent-player",
                    default=os.path.join(build, "tests/e2e/pulse/pulse_parent_player"))
    ap.add_argument("--server", choices=("pulseaudio", "pipewire", "both"), default="both")
    ap.add_argument("--players", type=int, default=1200)
    ap.add_argument("--interval", type=float, default=0.1, help="seconds between player starts")
    ap.add_argument("--duration", type=float, default=0.5, help="seconds each player plays")
    ap.add_argument("--player-latency-msec", type=int, default=20,
                    help="paplay's latency; 0 leaves its default (2 s of buffer)")
    ap.add_argument("--warmup", type=float, default=3.0,
                    help="seconds between the first 'S' frame and the first player")
    ap.add_argument("--show-log", action="store_true", help="print cvaudio's log")
    args = ap.parse_args()
    for path in (args.cvaudio, args.parent_player):
        if not os.access(path, os.X_OK):
            sys.exit(f"new_streams: no {path}: build it first")
    lines = []
    for kind in (("pulseaudio", "pipewire") if args.server == "both" else (args.server,)):
        kind, r = run_server(kind, args)
        if r is None:
            lines.append(f"{kind}: no burst found in 'S'")
            continue
        d = r["losses"]
        over = sum(1 for x in d if x > LIMIT_MS)
        lines.append(
            f"{kind}: {len(d)} players, one every {args.interval:g} s, {args.duration:g} s each:"
            f" start lost median {statistics.median(d):.1f} ms, p95 {percentile(d, 95):.1f} ms,"
            f" worst {max(d):.1f} ms; {over} lose more than {LIMIT_MS} ms"
            f" ({r['lost_whole']} not heard at all, {r['unmarked']} without their marker);"
            + (f" end lost median {statistics.median(e):.1f} ms, worst {max(e):.1f} ms;"
               if (e := r["end_losses"]) else "")
            + f" parent's tone in 'S' at most {20 * math.log10(max(r['parent'], 1e-9)):.0f} dBFS")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
