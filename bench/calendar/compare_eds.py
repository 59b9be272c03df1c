#!/usr/bin/env python3
"""cvcal on the desktop's calendar service next to cvcal on the files, for the same events.

Writes N events (make_vdir.py's mix) into one Evolution local calendar.ics (or, with --caldav,
onto a CalDAV calendar on a loopback radicale) and times
`cvcal --hae` three ways: cold (a fresh private session bus, Evolution Data Server started by
the first query), warm (the service already running), and the file store alone (the same
calendar.ics, no bus). Checks that the service and the files list exactly the same meetings.
Every process started is ended by its pid; the service's processes are found by a marker in
their environment.

    python3 bench/calendar/compare_eds.py build/default/calendar/cvcal --events 1000 --runs 9

Also times the status word (`cvcal` without arguments) with the service running, and with
--caldav --hang the runs after the CalDAV server was stopped (SIGSTOP: it takes connections and
never answers), which read the calendar from the service's own copy.
"""

import argparse
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = "CV_EDS_BENCH_HOME"


def one_calendar(vdir):
    events = []
    for name in sorted(os.listdir(vdir)):
        text = open(os.path.join(vdir, name), newline="").read()
        begin, end = text.index("BEGIN:VEVENT"), text.index("END:VCALENDAR")
        events.append(text[begin:end])
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//cv bench//EN\r\n" + "".join(events) + \
        "END:VCALENDAR\r\n"


def home_env(home):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "TZ": "Europe/Helsinki",
           "XDG_CONFIG_HOME": f"{home}/.config", "XDG_DATA_HOME": f"{home}/.local/share",
           "XDG_CACHE_HOME": f"{home}/.cache", "XDG_RUNTIME_DIR": f"{home}/run",
           "GSETTINGS_BACKEND": "memory", MARKER: home}
    for d in (".config", ".local/share/evolution/calendar/system", ".cache", "run"):
        os.makedirs(f"{home}/{d}", exist_ok=True)
    os.chmod(f"{home}/run", 0o700)
    return env


def marked(home):
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            entries = open(f"/proc/{p}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"{MARKER}={home}".encode() in entries:
            pids.append(int(p))
    return pids


def stop_marked(home):
    for pid in marked(home):
        os.kill(pid, signal.SIGTERM)
    for _ in range(100):
        if not marked(home):
            return
        time.sleep(0.02)
    for pid in marked(home):
        os.kill(pid, signal.SIGKILL)


def start_bus(env):
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                          "--print-pid=1"], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    return out[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=b""):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body, {"Content-Type": "text/calendar"})
    status = conn.getresponse().status
    conn.close()
    return status


def start_caldav(root, vdir):
    """Radicale on loopback with one calendar holding every event of vdir; returns (process,
    port)."""
    port = free_port()
    server = subprocess.Popen(["radicale", f"--storage-filesystem-folder={root}/radicale",
                               f"--server-hosts=127.0.0.1:{port}", "--auth-type=none",
                               "--rights-type=authenticated", "--logging-level=critical"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            request(port, "OPTIONS", "/")
            break
        except OSError:
            time.sleep(0.05)
    request(port, "MKCOL", "/user/")
    request(port, "MKCALENDAR", "/user/cal/")
    for name in sorted(os.listdir(vdir)):
        request(port, "PUT", f"/user/cal/{name}", open(f"{vdir}/{name}", "rb").read())
    return server, port


def caldav_source(home, port):
    os.makedirs(f"{home}/.config/evolution/sources", exist_ok=True)
    with open(f"{home}/.config/evolution/sources/bench.source", "w") as f:
        f.write("[Data Source]\nDisplayName=Bench\nEnabled=true\nParent=caldav-stub\n\n"
                "[Calendar]\nBackendName=caldav\nSelected=true\n\n[Authentication]\n"
                f"Host=127.0.0.1\nPort={port}\nMethod=none\nUser=\n\n[Security]\n"
                "Method=none\nSecure=false\n\n[WebDAV Backend]\nResourcePath=/user/cal/\n\n"
                "[Offline]\nStaySynchronized=true\n")


def timed(cvcal, env, hours):
    began = time.perf_counter()
    out = subprocess.run([cvcal, "--hae", hours], env=env, capture_output=True, check=True).stdout
    return time.perf_counter() - began, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cvcal")
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--hours", default="48")
    parser.add_argument("--hang", action="store_true",
                        help="with --caldav: also time runs with the server stopped (SIGSTOP)")
    parser.add_argument("--caldav", action="store_true",
                        help="the events on a CalDAV calendar (radicale on loopback) instead of "
                             "Evolution's local calendar; cold runs also start from an empty "
                             "cache, so they include the service's first sync")
    args = parser.parse_args()
    cvcal = os.path.abspath(args.cvcal)
    root = tempfile.mkdtemp(prefix="cvcal-eds-bench-")
    server = None
    try:
        vdir = f"{root}/vdir"
        subprocess.run([sys.executable, f"{HERE}/make_vdir.py", vdir, "--events",
                        str(args.events)], check=True)
        text = one_calendar(vdir)
        homes = {}
        for kind in ("eds", "files"):
            home = f"{root}/{kind}"
            env = home_env(home)
            with open(f"{home}/.local/share/evolution/calendar/system/calendar.ics", "w",
                      newline="") as f:
                f.write(text)
            homes[kind] = (home, env)

        home, env = homes["eds"]
        if args.caldav:
            os.remove(f"{home}/.local/share/evolution/calendar/system/calendar.ics")
            server, port = start_caldav(root, vdir)
            caldav_source(home, port)
        cold, warm, status, hung = [], [], [], []
        outputs = set()
        hung_outputs = set()
        for _ in range(args.runs):
            if args.caldav:
                shutil.rmtree(f"{home}/.cache/evolution", ignore_errors=True)
            env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(env)
            try:
                t, out = timed(cvcal, env, args.hours)
                cold.append(t)
                outputs.add(out)
                if not warm:
                    for _ in range(args.runs):
                        t, out = timed(cvcal, env, args.hours)
                        warm.append(t)
                        outputs.add(out)
                    for _ in range(args.runs):
                        began = time.perf_counter()
                        subprocess.run([cvcal], env=env, capture_output=True, check=True)
                        status.append(time.perf_counter() - began)
                    if args.hang and server:
                        server.send_signal(signal.SIGSTOP)
                        try:
                            for _ in range(args.runs):
                                t, out = timed(cvcal, env, args.hours)
                                hung.append(t)
                                hung_outputs.add(out)
                        finally:
                            server.send_signal(signal.SIGCONT)
            finally:
                stop_marked(home)
        if server:
            server.terminate()
            server.wait()
        files = []
        for _ in range(args.runs):
            t, out = timed(cvcal, homes["files"][1], args.hours)
            files.append(t)
            file_out = out
        count = file_out.count(b'"otsikko"')
        where = "on a CalDAV calendar" if args.caldav else "in one calendar.ics"
        print(f"{args.events} events {where}, {count} meetings listed "
              f"(window 12 h back, {args.hours} h ahead); medians of {args.runs} runs")
        print(f"  service, cold (bus and service start): {statistics.median(cold):.3f} s "
              f"(min {min(cold):.3f}, max {max(cold):.3f})")
        print(f"  service, warm:                         {statistics.median(warm):.3f} s "
              f"(min {min(warm):.3f}, max {max(warm):.3f})")
        print(f"  files alone (one calendar.ics, no bus): {statistics.median(files):.3f} s "
              f"(min {min(files):.3f}, max {max(files):.3f})")
        print(f"  status word, service running:          {statistics.median(status) * 1000:.1f} ms "
              f"(min {min(status) * 1000:.1f}, max {max(status) * 1000:.1f})")
        same = outputs == {file_out}
        if hung:
            print(f"  server stopped (SIGSTOP), warm:        {statistics.median(hung):.3f} s "
                  f"(min {min(hung):.3f}, max {max(hung):.3f})")
            hung_same = hung_outputs == {file_out}
            print("  same meetings with the server stopped:", "yes" if hung_same else "NO")
            same = same and hung_same
        print("  same meetings from the service and the files:", "yes" if same else "NO")
        return 0 if same else 1
    finally:
        if server and server.poll() is None:
            server.terminate()
            server.wait()
        for home, _ in homes.values() if "homes" in locals() else []:
            stop_marked(home)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
