#!/usr/bin/env python3
"""The desktop-service module through the built cvcal: loaded only when a session bus is there,
and then only in a child process of cvcal, never in cvcal itself; a module that is missing or
does not load leaves the other sources answering.

Usage: desktop_module_test.py CVCAL MODULE

A run is held in its first write to standard output (a pipe filled beforehand), so its memory
map, and its children's, can be read after every source has been asked and before it ends."""

import datetime as dt
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NOW = dt.datetime.now(dt.timezone.utc).replace(microsecond=0, second=0)
START = (NOW + dt.timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ")
END = (NOW + dt.timedelta(hours=2)).strftime("%Y%m%dT%H%M%SZ")
CALENDAR = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//cv module test//EN\r\n"
            "BEGIN:VEVENT\r\nUID:kokous-1\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Kokous\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n" % (START, END))
# What the desktop service pulls in; none of it may be mapped without a bus.
SERVICE_LIBRARIES = ("libecal-2.0", "libedataserver-1.2", "libglib-2.0", "libgio-2.0")


def make_home(root):
    home = os.path.join(root, "home")
    folder = os.path.join(home, ".local", "share", "calendars", "work")
    os.makedirs(folder)
    with open(os.path.join(folder, "kokous.ics"), "w") as f:
        f.write(CALENDAR)
    return home


class AnsweringSocket:
    """A unix socket that takes every connection and closes it at once: a bus is reachable,
    and a client talking to it fails quickly."""

    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(16)
        self.server.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                connection, _ = self.server.accept()
            except (socket.timeout, OSError):
                continue
            connection.close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.server.close()


def environment(home, bus):
    env = {"HOME": home, "TZ": "UTC", "PATH": "/usr/bin:/bin"}
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def blocked_in_write(pid):
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    # write(2) and writev(2): 1 and 20 on x86-64, 64 and 66 on arm64; the first argument is
    # standard output.
    return len(fields) > 1 and fields[0] in ("1", "20", "64", "66") and int(fields[1], 16) == 1


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def maps_of(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return f.read()
    except OSError:
        return ""


def held_run(cvcal, env, args):
    """Runs cvcal with a full pipe on standard output; returns (its mapped files, its
    children's mapped files, status, output, standard error) once its first write blocked and
    it was then let go."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
    filled = 0
    try:
        while True:
            filled += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, 0)
    process = subprocess.Popen([cvcal, *args], env=env, stdin=subprocess.DEVNULL,
                               stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    deadline = time.monotonic() + 30
    maps = None
    children_maps = ""
    while time.monotonic() < deadline and process.poll() is None:
        if blocked_in_write(process.pid):
            maps = maps_of(process.pid)
            children_maps = "".join(maps_of(child) for child in children_of(process.pid))
            break
        time.sleep(0.01)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(read_end, 65536), b"")))
    reader.start()
    try:
        _, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise
    reader.join()
    os.close(read_end)
    output = b"".join(chunks)[filled:]
    return maps, children_maps, process.returncode, output.decode(), err.decode()


def plain_run(cvcal, env, args):
    run = subprocess.run([cvcal, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=30)
    return run.returncode, run.stdout.decode(), run.stderr.decode()


def listed(output):
    return [record["otsikko"] for record in json.loads(output)]


def main():
    cvcal, module = (os.path.abspath(a) for a in sys.argv[1:3])
    module_dir = os.path.relpath(os.path.dirname(module), os.path.dirname(cvcal))
    problems = []

    def check(case, condition, detail):
        if not condition:
            problems.append("%s: %s" % (case, detail))

    with tempfile.TemporaryDirectory(prefix="cvcal-module-") as root:
        home = make_home(root)
        bus_path = os.path.join(root, "bus")
        bus = AnsweringSocket(bus_path)
        try:
            # The probe itself: with a bus the module and the service's libraries are mapped in
            # the child that asks the service; in cvcal itself, never.
            for case, address, loads in (("no bus", None, False), ("bus", bus_path, True)):
                maps, children, status, output, err = held_run(cvcal, environment(home, address),
                                                               ["--hae"])
                check(case, maps is not None, "the run was never seen in its write")
                if maps is None:
                    continue
                check(case, module not in maps, "module mapped in cvcal itself")
                check(case, (module in children) == loads,
                      "module %s a child" % ("not mapped in" if loads else "mapped in"))
                for library in SERVICE_LIBRARIES:
                    check(case, library not in maps, "%s mapped in cvcal itself" % library)
                    check(case, (library in children) == loads,
                          "%s %s a child" % (library, "not mapped in" if loads else "mapped in"))
                check(case, status == 0 and err == "", "status %d, stderr %r" % (status, err))
                check(case, listed(output) == ["Kokous"], "listed %r" % output)

            # The program as installed without its module, or beside one that cannot be used.
            broken = {
                "missing module": None,
                "module not a shared object": b"not an ELF file\n",
                "module without the entry point": "libm",
            }
            libm = next((p for p in ("/lib/x86_64-linux-gnu/libm.so.6",
                                     "/lib/aarch64-linux-gnu/libm.so.6", "/lib64/libm.so.6")
                         if os.path.exists(p)), None)
            for case, content in broken.items():
                place = os.path.join(root, case.replace(" ", "-"))
                program = os.path.join(place, "bin", "cvcal")
                os.makedirs(os.path.dirname(program))
                shutil.copy2(cvcal, program)
                target = os.path.normpath(os.path.join(place, "bin", module_dir,
                                                       os.path.basename(module)))
                if content == "libm":
                    if libm is None:
                        continue
                    os.makedirs(os.path.dirname(target))
                    shutil.copy2(libm, target)
                elif content is not None:
                    os.makedirs(os.path.dirname(target))
                    with open(target, "wb") as f:
                        f.write(content)
                env = environment(home, bus_path)
                status, output, err = plain_run(program, env, ["--hae"])
                check(case, status == 0 and err == "", "--hae: status %d, stderr %r" % (status, err))
                check(case, status != 0 or listed(output) == ["Kokous"], "listed %r" % output)
                status, output, err = plain_run(program, env, [])
                check(case, (status, output.strip(), err) == (0, "kaytossa", ""),
                      "status word: %d %r %r" % (status, output, err))
        finally:
            bus.close()

    for problem in problems:
        print(problem, file=sys.stderr)
    print("desktop module: %s" % ("FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
