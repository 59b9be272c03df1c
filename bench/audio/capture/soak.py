#!/usr/bin/env python3
"""A long recording's life, on a private PulseAudio and a private PipeWire: does 'S' keep 'M'?

cvaudio runs under a parent that plays (so the tap records per-stream monitors), the default
source records the default sink (a source remapped from its monitor), and bursts of 1 kHz with unequal gaps play all the time, so
that the same burst must start at the same sample index of 'S' and 'M'. Meanwhile players start
and end every few seconds, the default sink and source switch between two sinks, and once, in
the middle, the server is stopped and started again. At the end: the offset between the
streams at the start and at the end, how far each stream's count strayed from the clock, and
cvaudio's memory and CPU. Exit status 1 when the offset passes 20 ms or a count strays by more
than 0.1 s.

Usage: soak.py --cvaudio PATH --parent-player PATH [--minutes 2] [--server pulseaudio|pipewire|both]
"""
import argparse
import array
import math
import os
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_parec import Server, cpu_seconds  # noqa: E402

OUT = 16000
RATE = 48000
MAX_OFFSET_MS = 20
MAX_STRAY_S = 0.1


def write_wav(path, seconds, burst_amplitude=0.5, tone=None):
    """Mono 16-bit wav: bursts of 40 ms with gaps of 250 + 20 (k mod 11) ms, or a quiet tone."""
    n = int(seconds * RATE)
    x = array.array("h", bytes(2 * n))
    if tone:
        for i in range(n):
            x[i] = int(32767 * 0.02 * math.sin(2 * math.pi * tone * i / RATE))
    else:
        t, k = 0.1, 1
        while t < seconds:
            for i in range(int(t * RATE), min(int((t + 0.04) * RATE), n)):
                x[i] = int(32767 * burst_amplitude * math.sin(2 * math.pi * 1000 * (i / RATE - t)))
            t += 0.25 + 0.02 * (k % 11)
            k += 1
    with open(path, "wb") as f:
        data = x.tobytes()
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt ")
        f.write(struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


class Capture:
    """cvaudio under the playing parent, its frames read as they come."""

    def __init__(self, server, argv):
        self.proc = subprocess.Popen(argv, env=server.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(
                                         os.path.join(server.dir, "cvaudio.log"), "w"), bufsize=0)
        self.s, self.m = array.array("f"), array.array("f")
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        f = self.proc.stdout
        while True:
            head = f.read(5)
            while head and len(head) < 5:
                more = f.read(5 - len(head))
                if not more:
                    return
                head += more
            if len(head) < 5:
                return
            kind, n = head[0], struct.unpack("<I", head[1:])[0]
            body = b""
            while len(body) < 4 * n:
                more = f.read(4 * n - len(body))
                if not more:
                    return
                body += more
            with self.lock:
                (self.s if kind == ord("S") else self.m).frombytes(body)

    def counts(self):
        with self.lock:
            return len(self.s), len(self.m)

    def cvaudio_pid(self):
        """The parent's child, found in /proc."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid == self.proc.pid:
                return int(entry)
        return None

    def finish(self):
        self.proc.stdin.close()
        t0 = time.monotonic()
        status = self.proc.wait(10)
        took = time.monotonic() - t0
        self.thread.join(5)
        return status, took


def onsets(x, a, b):
    out, j = [], a
    b = min(b, len(x))
    while j < b:
        if abs(x[j]) > 0.05:
            out.append(j)
            j += 4000
        else:
            j += 1
    return out


def offset_ms(s, m, a, b):
    so, mo = onsets(s, a, b), onsets(m, a, b)
    best, votes = None, 0
    for x in mo:
        for y in so:
            n = sum(1 for c in mo for d in so if abs((c - d) - (x - y)) <= 80)
            if n > votes:
                best, votes = (x - y) / 16.0, n
    return best, votes


def soak(kind, args, here):
    server = Server(kind)
    fails = []
    try:
        def sinks_up():
            server.pactl("load-module", "module-null-sink", "sink_name=spk2", "rate=48000",
                         "format=float32le")
            server.load_microphone("spk_in", "spk")
            server.load_microphone("spk2_in", "spk2")
            server._wait(lambda: server.pactl("set-default-source", "spk_in",
                                              check=False).returncode == 0)

        sinks_up()
        seconds = args.minutes * 60
        bursts = os.path.join(server.dir, "bursts.wav")
        write_wav(bursts, seconds + 30)
        tones = []
        for i, f in enumerate((440, 550, 700)):
            tones.append(os.path.join(server.dir, f"tone{i}.wav"))
            write_wav(tones[-1], 2.5, tone=f)

        def play(sink, path):
            return subprocess.Popen(["paplay", f"--device={sink}", "--latency-msec=20", path],
                                    env=server.env, stderr=subprocess.DEVNULL)

        sink = "spk"
        burst_player = play(sink, bursts)
        time.sleep(0.7)
        cap = Capture(server, [args.parent_player, "self", "660", "0.02", "--", args.cvaudio])
        t0 = time.monotonic()
        time.sleep(2)
        ref_t, (ref_s, ref_m) = time.monotonic(), cap.counts()
        stray = 0.0
        players, rss = [], []
        restarted = False
        switch_every = 30.0 if seconds >= 120 else 20.0
        next_switch, next_player, k = switch_every, 3.0, 0
        while time.monotonic() - t0 < seconds:
            time.sleep(0.5)
            now = time.monotonic() - t0
            s, m = cap.counts()
            dt = time.monotonic() - ref_t
            stray = max(stray, abs((s - ref_s) / OUT - dt), abs((m - ref_m) / OUT - dt))
            pid = cap.cvaudio_pid()
            if pid:
                with open(f"/proc/{pid}/status") as f:
                    rss += [int(l.split()[1]) for l in f if l.startswith("VmRSS:")]
                cpu_pid = pid
            if int(now) // 30 != int(now - 0.5) // 30:
                print(f"soak {kind}: {int(now)} s of {seconds:.0f}", flush=True)
            if now >= next_player:
                players = [p for p in players if p.poll() is None]
                players.append(play(sink, tones[k % 3]))
                k += 1
                next_player = now + 3.0
            if not restarted and now >= seconds / 2:
                restarted = True
                burst_player.kill()
                server.stop_daemons()
                time.sleep(3)
                server.start()
                sinks_up()
                sink = "spk"
                burst_player = play(sink, bursts)
                next_switch = now + switch_every
            elif now >= next_switch:
                sink = "spk2" if sink == "spk" else "spk"
                for line in server.pactl("list", "short", "sink-inputs").stdout.decode().splitlines():
                    server.pactl("move-sink-input", line.split("\t")[0], sink, check=False)
                server.pactl("set-default-sink", sink, check=False)
                server.pactl("set-default-source", sink + "_in", check=False)
                next_switch = now + switch_every
        cpu = cpu_seconds([cpu_pid]) if pid else float("nan")
        elapsed = time.monotonic() - t0
        status, took = cap.finish()
        for p in players + [burst_player]:
            p.kill()
            p.wait()
        s, m = cap.s, cap.m
        start = offset_ms(s, m, 0, 10 * OUT)
        end = offset_ms(s, m, len(s) - 10 * OUT, len(s))
        print(f"{kind}: {elapsed:.0f} s, {k} players, a server restart, sink switches every"
              f" {switch_every:.0f} s")
        for name, (off, votes) in (("start", start), ("end", end)):
            print(f"  offset 'M' - 'S' at the {name}: "
                  + (f"{off:+.1f} ms over {votes} bursts" if off is not None else "no bursts"))
            if off is None or abs(off) > MAX_OFFSET_MS or votes < 4:
                fails.append(f"{kind}: offset at the {name}")
        print(f"  counts strayed from the clock by at most {stray * 1000:.0f} ms;"
              f" S {len(s) / OUT:.2f} s, M {len(m) / OUT:.2f} s")
        if stray > MAX_STRAY_S:
            fails.append(f"{kind}: counts strayed by {stray:.3f} s")
        if rss:
            print(f"  cvaudio RSS {min(rss) / 1024:.1f} to {max(rss) / 1024:.1f} MiB;"
                  f" CPU {cpu:.2f} s ({cpu / elapsed * 1000:.1f} ms per second of audio)")
        print(f"  end of input: status {status} after {took * 1000:.0f} ms")
        if status != 0 or took > 1.0:
            fails.append(f"{kind}: end of input gave {status} after {took:.2f} s")
    finally:
        server.stop()
    return fails


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "../../../build/default")
    ap.add_argument("--cvaudio", default=os.path.join(build, "audio/cvaudio"))
    ap.add_argument("--parent-player", default=os.path.join(build, "tests/e2e/pulse/pulse_parent_player"))
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--server", choices=("pulseaudio", "pipewire", "both"), default="both")
    args = ap.parse_args()
    for path in (args.cvaudio, args.parent_player):
        if not os.access(path, os.X_OK):
            sys.exit(f"soak: no {path}: build it first")
    fails = []
    for kind in (("pulseaudio", "pipewire") if args.server == "both" else (args.server,)):
        fails += soak(kind, args, here)
    for f in fails:
        print(f"soak: FAILED {f}")
    sys.exit(1 if fails else 0)


if __name__ == "__main__":
    main()
