#!/usr/bin/env python3
"""cvaudio next to parec on the same monitor, in one run, against a private sound server.

Plays a gated tone (200 ms of 1 kHz every second, silence between) into the default sink for
SECONDS, once captured by `cvaudio` and once by
`parec --rate=16000 --channels=1 --format=float32le` on the sink's monitor, and prints for each:
the CPU time of the process and of the server while it ran, their ratio, and the median
play-to-frame latency (from the moment a tone onset is handed to the player's stream until the
frame holding it reaches the reader). The player keeps 10 ms of its own buffer, which both
figures include alike.

Usage: compare_parec.py [--cvaudio PATH]... [--seconds 60] [--server pulseaudio|pipewire]
                        [--parec-latency-msec N] [--parec-mic] [--ffmpeg]
                        [--players N] [--sinks same|spread|both] [--no-parec] [--idle]
                        [--repeat N] [--per-daemon]
cvaudio records the microphone (the default source) as well; --parec-mic gives parec the same
load by running a second one on it. --ffmpeg measures `ffmpeg -f pulse` too, recording both
monitors with 20 ms fragments into 16 kHz mono, and prints its ratio as well.
--players N plays N such tones at once (one client each); --sinks spread puts each on a sink
of its own (spk, spk2, ...), same all on spk, both measures each cvaudio both ways. --cvaudio
given more than once measures each build in the same run (an older build beside a newer one).
--repeat N measures everything N times, round after round, and prints medians; each line also
gives the recorder's wake-ups a second (context switches of all its threads), and --per-daemon
the server's CPU daemon by daemon.
Not run in CI: it takes SECONDS for every measured command.
"""
import argparse
import array
import math
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
OUT = 16000
PERIOD = 1.0      # one onset a second
BURST = 0.2       # seconds of tone per period
CHUNK = 0.01      # the player writes 10 ms at a time, in real time
THRESHOLD = 0.05  # onset: the first sample above this after silence


def clock_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def cpu_seconds(pids):
    hz = os.sysconf("SC_CLK_TCK")
    return sum(clock_ticks(p) for p in pids) / hz


def context_switches(pid):
    """Voluntary and involuntary context switches of all threads of a process: its wake-ups."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


class Server:
    """A private PulseAudio or PipeWire (with WirePlumber and its pulse server)."""

    def __init__(self, kind):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="cvbench.")
        run = os.path.join(self.dir, "run")
        os.makedirs(run, mode=0o700)
        base = dict(os.environ)
        for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SERVER", "PIPEWIRE_REMOTE"):
            base.pop(k, None)
        base.update(XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                    XDG_STATE_HOME=os.path.join(self.dir, "state"), HOME=self.dir)
        self.base = base
        self.log = open(os.path.join(self.dir, "daemons.log"), "w")
        self.daemons = []
        self.start()

    def start(self, sinks=("spk", "mic"), sources=(("mic_in", "mic"),), source="mic_in"):
        """Starts the daemons (again, after stop_daemons: a server that comes back). Each of
        `sources` is a microphone recording what plays into a sink: a source remapped from its
        monitor, since cvaudio takes a monitor as the default source for no microphone."""
        base, run, kind = self.base, os.path.join(self.dir, "run"), self.kind
        if kind == "pulseaudio":
            sock = os.path.join(run, "pa.sock")
            self.address = "unix:" + sock
            self._spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                         "--log-target=stderr", "-L",
                         f"module-native-protocol-unix auth-anonymous=1 socket={sock}"], base)
        else:
            wp = os.path.join(self.dir, "config", "wireplumber")
            os.makedirs(os.path.join(wp, "main.lua.d"), exist_ok=True)
            os.makedirs(os.path.join(wp, "bluetooth.lua.d"), exist_ok=True)
            with open(os.path.join(wp, "main.lua.d", "51-headless.lua"), "w") as f:
                f.write('default_access.properties["enable-flatpak-portal"] = false\n'
                        "alsa_monitor.enabled = false\n")
            with open(os.path.join(wp, "bluetooth.lua.d", "51-headless.lua"), "w") as f:
                f.write("bluez_monitor.enabled = false\n")
            self.address = "unix:" + os.path.join(run, "pulse", "native")
            self._spawn(["pipewire"], base)
            self._wait(lambda: os.path.exists(os.path.join(run, "pipewire-0")))
            self._spawn(["wireplumber"], base)
            self._spawn(["pipewire-pulse"], base)
        self.env = dict(base, PULSE_SERVER=self.address,
                        PULSE_COOKIE=os.path.join(self.dir, "cookie"))
        self._wait(lambda: self.pactl("info", check=False).returncode == 0)
        for name in sinks:
            self.pactl("load-module", "module-null-sink", f"sink_name={name}", "rate=48000",
                       "format=float32le")
        self._wait(lambda: self.pactl("set-default-sink", sinks[0], check=False).returncode == 0)
        for name, sink in sources:
            self.load_microphone(name, sink)
        self._wait(lambda: self.pactl("set-default-source", source,
                                      check=False).returncode == 0)

    def load_microphone(self, name, sink):
        self.pactl("load-module", "module-remap-source", f"source_name={name}",
                   f"master={sink}.monitor")
        self._wait(lambda: f"\t{name}\t" in self.pactl("list", "short", "sources").stdout.decode())

    def _spawn(self, argv, env):
        self.daemons.append(subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                             stdout=self.log, stderr=self.log))

    @staticmethod
    def _wait(pred, timeout=15):
        end = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > end:
                raise RuntimeError("the sound server did not come up")
            time.sleep(0.05)

    def pactl(self, *args, check=True):
        return subprocess.run(["pactl", *args], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def pids(self):
        return [d.pid for d in self.daemons]

    def stop_daemons(self):
        for d in reversed(self.daemons):
            if d.poll() is None:
                d.terminate()
                try:
                    d.wait(5)
                except subprocess.TimeoutExpired:
                    d.kill()
                    d.wait()
        self.daemons = []

    def stop(self):
        self.stop_daemons()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Player:
    """Writes the gated tone to the sink in real time and notes when each onset was handed over."""

    def __init__(self, server, seconds, device="spk"):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", f"--device={device}", "--raw", "--format=float32le",
             f"--rate={RATE}", "--channels=2", "--latency-msec=10"],
            env=server.env, stdin=subprocess.PIPE)
        self.seconds = seconds
        self.onsets = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        n = int(RATE * CHUNK)
        tone_chunks = int(BURST / CHUNK)
        period_chunks = int(PERIOD / CHUNK)
        silence = array.array("f", [0.0] * (2 * n)).tobytes()
        tone = []
        for c in range(tone_chunks):
            a = array.array("f")
            for i in range(n):
                s = 0.5 * math.sin(2 * math.pi * 1000 * (c * n + i) / RATE)
                a.extend((s, s))
            tone.append(a.tobytes())
        t0 = time.monotonic()
        total = int(self.seconds / CHUNK)
        for k in range(total):
            due = t0 + k * CHUNK
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            phase = k % period_chunks
            # Leave the first second silent so every onset follows silence.
            if k >= period_chunks and phase < tone_chunks:
                if phase == 0:
                    self.onsets.append(time.monotonic())
                self.proc.stdin.write(tone[phase])
            else:
                self.proc.stdin.write(silence)
            self.proc.stdin.flush()
        self.proc.stdin.close()

    def wait(self):
        self.thread.join()
        self.proc.wait()


def onset_arrivals(chunks):
    """Arrival times of the chunks holding each onset: chunks are (arrival, samples)."""
    arrivals = []
    quiet = 0
    for arrival, samples in chunks:
        for s in samples:
            if abs(s) > THRESHOLD:
                if quiet > OUT * 0.3:
                    arrivals.append(arrival)
                quiet = 0
            else:
                quiet += 1
    return arrivals


def read_cvaudio(stream, chunks):
    while True:
        head = stream.read(5)
        if len(head) < 5:
            return
        kind, n = head[0], struct.unpack("<I", head[1:])[0]
        body = stream.read(4 * n)
        if len(body) < 4 * n:
            return
        if kind == ord("S"):
            chunks.append((time.monotonic(), array.array("f", body)))


def read_raw(stream, chunks):
    while True:
        body = stream.read(65536)
        if not body:
            return
        body = body[: len(body) // 4 * 4]
        chunks.append((time.monotonic(), array.array("f", body)))


def latencies(onsets, arrivals):
    out = []
    for t in onsets:
        later = [a for a in arrivals if a >= t]
        if later:
            out.append(later[0] - t)
    return out


def under_host(argv):
    """cvaudio leaves out what its parent and the parent's descendants play, and the player is a
    child of ours: a shell in between is cvaudio's parent, so the player is no descendant of it.
    The shell hands its standard input on (an asynchronous command would get /dev/null)."""
    return ["sh", "-c", 'exec 3<&0; "$@" <&3 3<&- & wait $!', "sh"] + argv


def child_of(pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        if kids:
            return int(kids[0])
        time.sleep(0.01)
    sys.exit("the host shell started no cvaudio")


def measure(server, argv, reader, seconds, extra=None, host=False, devices=("spk",)):
    group = [Player(server, seconds, d) for d in devices]
    player = group[0]
    proc = subprocess.Popen(under_host(argv) if host else argv, env=server.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)
    measured = child_of(proc.pid) if host else proc.pid
    # A second recorder whose output is only drained (the microphone, for a like-for-like load).
    others = [subprocess.Popen(extra, env=server.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)] if extra else []
    chunks = []
    thread = threading.Thread(target=reader, args=(proc.stdout, chunks), daemon=True)
    thread.start()
    time.sleep(2.5)  # the capture runs before the tone starts
    server_before = cpu_seconds(server.pids())
    daemons_before = [cpu_seconds([p]) for p in server.pids()]
    mine = [measured] + [o.pid for o in others]
    own_before = cpu_seconds(mine)
    switches_before = context_switches(measured)
    t0 = time.monotonic()
    for p in group:
        p.start()
    for p in group:
        p.wait()
    time.sleep(1.0)
    own = cpu_seconds(mine) - own_before
    wakeups = (context_switches(measured) - switches_before) / (time.monotonic() - t0)
    for o in others:
        o.send_signal(signal.SIGINT)
        o.wait(10)
    srv = cpu_seconds(server.pids()) - server_before
    daemons = [cpu_seconds([p]) - b for p, b in zip(server.pids(), daemons_before)]
    if host:
        proc.stdin.close()  # cvaudio ends at the end of its input
    else:
        proc.send_signal(signal.SIGINT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    thread.join(5)
    lat = latencies(player.onsets, onset_arrivals(chunks))
    return own, srv, lat, len(player.onsets), daemons, wakeups


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--cvaudio", action="append",
                    help="a cvaudio build (default: this tree's); more than one: each measured")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    ap.add_argument("--parec-latency-msec", type=int, default=0,
                    help="also ask parec for this latency (default: parec's own default)")
    ap.add_argument("--parec-mic", action="store_true",
                    help="run a second parec on the microphone alongside, since cvaudio records "
                         "the microphone too")
    ap.add_argument("--ffmpeg", action="store_true",
                    help="measure ffmpeg -f pulse on both monitors as well")
    ap.add_argument("--players", type=int, default=1, help="tones played at once")
    ap.add_argument("--sinks", choices=("same", "spread", "both"), default="same",
                    help="the players on the default sink, or each on a sink of its own")
    ap.add_argument("--no-parec", action="store_true", help="measure the cvaudio builds only")
    ap.add_argument("--idle", action="store_true",
                    help="also measure the players alone (a recorder that records nothing), "
                         "so that what recording costs the server can be told apart")
    ap.add_argument("--repeat", type=int, default=1,
                    help="measure everything this many times, round after round, and print the "
                         "median of each figure (the figures of one run vary by 10 %% and more)")
    ap.add_argument("--per-daemon", action="store_true",
                    help="also print the server's CPU for each of its daemons")
    args = ap.parse_args()
    builds = args.cvaudio or [os.path.join(here, "../../../build/default/audio/cvaudio")]
    for b in builds:
        if not os.access(b, os.X_OK):
            sys.exit(f"no cvaudio at {b}: build it, or pass --cvaudio")
    names = [f"spk{i + 1}" if i else "spk" for i in range(args.players)]
    layouts = {"same": ["same"], "spread": ["spread"], "both": ["same", "spread"]}[args.sinks]
    server = Server(args.server)
    for name in names[1:]:
        server.pactl("load-module", "module-null-sink", f"sink_name={name}", "rate=48000",
                     "format=float32le")
    try:
        parec = ["parec", "--device=spk.monitor", "--rate=16000", "--channels=1",
                 "--format=float32le", "--raw"]
        if args.parec_latency_msec:
            parec.append(f"--latency-msec={args.parec_latency_msec}")
        results = {}

        def note(name, result):
            results.setdefault(name, []).append(result)

        for _ in range(max(1, args.repeat)):
            measure_round(args, server, builds, names, layouts, parec, note)
        mic = None
        if args.parec_mic:
            mic = [a.replace("spk.monitor", "mic_in") for a in parec]
    finally:
        server.stop()
    report(args, builds, parec, mic, results)


def measure_round(args, server, builds, names, layouts, parec, note):
    """One measurement of each command, noted by name."""
    if args.idle:
        for layout in layouts:
            devices = names if layout == "spread" else ["spk"] * args.players
            note(f"idle {layout}", measure(server, ["sleep", str(args.seconds + 30)],
                                           read_raw, args.seconds, devices=devices))
    for i, build in enumerate(builds):
        for layout in layouts:
            devices = names if layout == "spread" else ["spk"] * args.players
            name = "cvaudio" if len(builds) == 1 else f"cvaudio{i + 1}"
            if len(layouts) > 1 or args.players > 1:
                name += f" {layout}"
            note(name, measure(server, [build], read_cvaudio, args.seconds, host=True,
                               devices=devices))
    mic = None
    if args.parec_mic:
        mic = [a.replace("spk.monitor", "mic_in") for a in parec]
    if not args.no_parec:
        note("parec", measure(server, parec, read_raw, args.seconds, mic))
    if args.ffmpeg:
        # The system audio on standard output (for the latency), the microphone discarded.
        pulse_in = ["-f", "pulse", "-sample_rate", str(RATE), "-channels", "2",
                    "-fragment_size", str(int(RATE * 0.02) * 2 * 2)]
        to16k = ["-ac", "1", "-ar", str(OUT), "-f", "f32le"]
        ffmpeg = (["ffmpeg", "-nostdin", "-loglevel", "error"] + pulse_in +
                  ["-i", "spk.monitor"] + pulse_in + ["-i", "mic_in",
                   "-map", "0:a"] + to16k + ["pipe:1", "-map", "1:a"] + to16k +
                  ["-y", "/dev/null"])
        note("ffmpeg", measure(server, ffmpeg, read_raw, args.seconds))


def report(args, builds, parec, mic, runs):
    """Prints the figures of every command: of its one run, or the median of its runs."""
    results = {}
    for name, rs in runs.items():
        lat = [x for r in rs for x in r[2]]
        results[name] = (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs),
                         lat, sum(r[3] for r in rs),
                         [statistics.median(r[4][i] for r in rs) for i in range(len(rs[0][4]))],
                         statistics.median(r[5] for r in rs))
    if len(next(iter(runs.values()), [])) > 1:
        print(f"medians of {len(next(iter(runs.values())))} runs each (latency: of all onsets)")
    print(f"server: {args.server}, {args.seconds:g} s of a gated 1 kHz tone each,"
          f" {args.players} player(s);"
          f" parec {' '.join(parec[1:])}{' and a second one on the microphone' if mic else ''}")
    for i, b in enumerate(builds):
        print(f"cvaudio{i + 1}: {b}")
    daemons = {"pulseaudio": ["pulseaudio"],
               "pipewire": ["pipewire", "wireplumber", "pipewire-pulse"]}[args.server]
    for name, (own, srv, lat, onsets, per, wakeups) in results.items():
        med = statistics.median(lat) * 1000 if lat else float("nan")
        print(f"{name:16s} cpu {own:6.2f} s + server {srv:6.2f} s = {own + srv:6.2f} s;"
              f" latency median {med:6.1f} ms ({len(lat)}/{onsets} onsets);"
              f" {wakeups:5.0f} wake-ups/s")
        if args.per_daemon:
            print(" " * 17 + ", ".join(f"{d} {c:.2f} s" for d, c in zip(daemons, per)))
    mine = [n for n in results if n.startswith("cvaudio")]
    first = sum(results[mine[0]][:2])
    for n in mine[1:]:
        b = sum(results[n][:2])
        print(f"cpu ratio {n}/{mine[0]} (process + server): {b / first:.2f}" if first > 0 else
              "cpu ratio: no measurable cpu")
    if args.idle:
        # What recording adds to the players alone on the same sinks.
        cost = {}
        for n in mine:
            layout = "spread" if n.endswith("spread") else "same"
            cost[n] = sum(results[n][:2]) - sum(results[f"idle {layout}"][:2])
            print(f"recording cost {n:16s} {cost[n]:6.2f} s (process + server above the players"
                  f" alone)")
        for n in mine[1:]:
            if cost[mine[0]] > 0:
                print(f"recording cost ratio {n}/{mine[0]}: {cost[n] / cost[mine[0]]:.2f}")
    a = first
    for other in ("parec", "ffmpeg"):
        if other not in results:
            continue
        b = sum(results[other][:2])
        print(f"cpu ratio cvaudio/{other} (process + server): {a / b:.2f}" if b > 0 else
              f"cpu ratio: {other} used no measurable cpu")


if __name__ == "__main__":
    main()
