#!/usr/bin/env python3
"""Makes Thunderbird profiles with calendars, by running the real Thunderbird headless in a
temporary home inside a network namespace that has only loopback.

    make_profiles.py OUT [--end quit|kill|hold] [--import FILE.ics [--cached]]

OUT/home is the home directory: Thunderbird's own first run writes profiles.ini and
installs.ini (with an empty legacy profile marked Default=1 beside the one in use) and the
disabled "Home" calendar. Calendars are then made and events imported over Marionette, through
the calls Thunderbird's dialogs use. The legacy profile gets a calendar of its own in a second
run, so that reading the wrong profile shows.

--end quit   Thunderbird quits cleanly: the data is in the databases.
--end kill   Thunderbird is killed once the data is written: the data is only in the -wal files.
--end hold   Thunderbird keeps running after writing "ready PGID" (its process group) on
             standard output, until standard input ends; then it is killed.
--import F   Instead of the fixture calendars, one local calendar with the events of F, and
             no legacy calendar (for benchmarks).
--cached     With --import: the calendar is a CalDAV calendar with offline support (its server
             unreachable), whose offline copy holds the events.

Exit status 77 when Thunderbird is not installed.
"""

import argparse
import ctypes
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = "CV_TB_NAMESPACE"
SKIP = 77

# The calendars of the profile in use. Times are fixed; the weekly series runs on forever, so
# that a window around any later "now" holds one of its Mondays.
WORK_ICS = r"""BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//cv fixtures//EN
BEGIN:VTIMEZONE
TZID:Custom/Office
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0300
TZOFFSETTO:+0300
TZNAME:OFC
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
UID:customer-call@example.com
DTSTAMP:20261001T000000Z
DTSTART;TZID=Europe/Helsinki:20261103T090000
DTEND;TZID=Europe/Helsinki:20261103T100000
SUMMARY:Asiakaspalaveri
LOCATION:Neuvotteluhuone 2
DESCRIPTION:Liity: https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc
ORGANIZER;CN=Olli Omistaja:mailto:olli@example.com
ATTENDEE;CN=Anna Virtanen;PARTSTAT=ACCEPTED:mailto:anna@example.com
ATTENDEE;CN="Doe, Jane";PARTSTAT=NEEDS-ACTION:mailto:Jane.Doe@example.com
END:VEVENT
BEGIN:VEVENT
UID:weekly@example.com
DTSTAMP:20261001T000000Z
DTSTART;TZID=Europe/Berlin:20261005T100000
DTEND;TZID=Europe/Berlin:20261005T103000
RRULE:FREQ=WEEKLY;BYDAY=MO
EXDATE;TZID=Europe/Berlin:20261019T100000
SUMMARY:Viikkopalaveri
LOCATION:https://meet.google.com/abc-defg-hij
END:VEVENT
BEGIN:VEVENT
UID:weekly@example.com
DTSTAMP:20261001T000000Z
RECURRENCE-ID;TZID=Europe/Berlin:20261102T100000
DTSTART;TZID=Europe/Berlin:20261103T150000
DTEND;TZID=Europe/Berlin:20261103T160000
SUMMARY:Viikkopalaveri (siirretty)
END:VEVENT
BEGIN:VEVENT
UID:review@example.com
DTSTAMP:20261001T000000Z
DTSTART;TZID=Europe/Helsinki:20261106T130000
DTEND;TZID=Europe/Helsinki:20261106T140000
RDATE;TZID=Europe/Helsinki:20261113T130000
SUMMARY:Katselmointi
END:VEVENT
BEGIN:VEVENT
UID:training-day@example.com
DTSTAMP:20261001T000000Z
DTSTART;VALUE=DATE:20261104
DTEND;VALUE=DATE:20261105
SUMMARY:Koulutuspaiva
END:VEVENT
BEGIN:VEVENT
UID:cancelled@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261104T120000Z
DTEND:20261104T130000Z
STATUS:CANCELLED
SUMMARY:Peruttu palaveri
END:VEVENT
BEGIN:VEVENT
UID:floating@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261105T080000
DTEND:20261105T083000
SUMMARY:Kelluva aamu
END:VEVENT
BEGIN:VEVENT
UID:utc-call@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261105T120000Z
DTEND:20261105T124500Z
SUMMARY:Etapalaveri
URL:https://example.zoom.us/j/123456
END:VEVENT
BEGIN:VEVENT
UID:outlook-weekly@example.com
DTSTAMP:20261001T000000Z
DTSTART;TZID=W. Europe Standard Time:20261006T073000
DTEND;TZID=W. Europe Standard Time:20261006T080000
RRULE:FREQ=WEEKLY;BYDAY=TU
SUMMARY:Outlook-viikko
END:VEVENT
BEGIN:VEVENT
UID:custom-zone@example.com
DTSTAMP:20261001T000000Z
DTSTART;TZID=Custom/Office:20261106T090000
DTEND;TZID=Custom/Office:20261106T093000
SUMMARY:Oma vyohyke
END:VEVENT
END:VCALENDAR
"""

HIDDEN_ICS = r"""BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//cv fixtures//EN
BEGIN:VEVENT
UID:hidden@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261103T110000Z
DTEND:20261103T113000Z
SUMMARY:Piilotettu kalenteri
END:VEVENT
END:VCALENDAR
"""

TEAM_ICS = r"""BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//cv fixtures//EN
BEGIN:VEVENT
UID:team-sync@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261104T090000Z
DTEND:20261104T093000Z
SUMMARY:Tiimin synkka
ATTENDEE;CN=Tiina Tiimi:mailto:tiina@example.com
END:VEVENT
BEGIN:VEVENT
UID:team-deleted@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261104T100000Z
DTEND:20261104T103000Z
SUMMARY:Poistettu välimuistissa
END:VEVENT
END:VCALENDAR
"""

LEGACY_ICS = r"""BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//cv fixtures//EN
BEGIN:VEVENT
UID:legacy@example.com
DTSTAMP:20261001T000000Z
DTSTART:20261103T130000Z
DTEND:20261103T140000Z
SUMMARY:Vaara profiili
END:VEVENT
END:VCALENDAR
"""

# Runs in Thunderbird's chrome context. arguments: the steps, then Marionette's callback.
SCRIPT = r"""
const done = arguments[arguments.length - 1];
const steps = arguments[0];
(async () => {
  const { cal } = ChromeUtils.importESModule("resource:///modules/calendar/calUtils.sys.mjs");
  const { CalendarFileImporter } = ChromeUtils.importESModule(
    "resource:///modules/CalendarFileImporter.sys.mjs");
  // The first run makes its "Home" calendar while the main window starts.
  for (let i = 0; i < 300 && !cal.manager.getCalendars().length; i++) {
    await new Promise(r => setTimeout(r, 100));
  }
  const made = {};
  for (const step of steps) {
    if (step.offline !== undefined) {
      Services.io.offline = step.offline;
      continue;
    }
    const calendar = cal.manager.createCalendar(step.type, Services.io.newURI(step.uri));
    calendar.name = step.name;
    if (step.cached) calendar.setProperty("cache.enabled", true);
    cal.manager.registerCalendar(calendar);
    const registered = cal.manager.getCalendarById(calendar.id);
    made[step.name] = registered.id;
    if (step.ics) {
      const importer = new CalendarFileImporter();
      const file = Cc["@mozilla.org/file/local;1"].createInstance(Ci.nsIFile);
      file.initWithPath(step.ics);
      const items = await importer.parseIcsFile(file);
      // A cached calendar's copy is written the way a sync writes it.
      const target = step.cached ? registered.wrappedJSObject.mCachedCalendar : registered;
      await importer.startImport(items, target);
    }
    for (const uid of step.deleteOffline || []) {
      const item = await registered.getItem(uid);
      await registered.deleteItem(item);
    }
    // As the user switches it off (true), or as a provider does after server errors ("true").
    if (step.disabled) registered.setProperty("disabled", step.disabled);
  }
  Services.prefs.savePrefFile(null);
  return made;
})().then(done, e => done({ error: String(e) + "\n" + e.stack }));
"""


class Marionette:
    """Just enough of the Marionette protocol: length-prefixed JSON over TCP."""

    def __init__(self, port, proc, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("Thunderbird did not open its Marionette port")
                time.sleep(0.1)
        self.sock.settimeout(1800)
        self.buffer = b""
        self.serial = 0
        self.receive()  # the greeting

    def receive(self):
        while b":" not in self.buffer:
            self.fill()
        size, rest = self.buffer.split(b":", 1)
        self.buffer = rest
        while len(self.buffer) < int(size):
            self.fill()
        message, self.buffer = self.buffer[: int(size)], self.buffer[int(size):]
        return json.loads(message)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("Marionette connection closed")
        self.buffer += data

    def call(self, name, params=None):
        self.serial += 1
        data = json.dumps([0, self.serial, name, params or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            reply = self.receive()
            if reply[0] == 1 and reply[1] == self.serial:
                if reply[2]:
                    raise RuntimeError(f"{name}: {reply[2]}")
                return reply[3]


def die_with_parent():
    """Runs in the child before exec: a script killed by a test's deadline takes it along."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def start(home, log, profile=None):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "MOZ_HEADLESS": "1", "TZ": "UTC",
           "LANG": "C.UTF-8", "MOZ_CRASHREPORTER_DISABLE": "1", "XDG_CONFIG_HOME": home + "/.config",
           "XDG_CACHE_HOME": home + "/.cache", "XDG_DATA_HOME": home + "/.local/share"}
    cmd = ["thunderbird", "--headless", "--marionette", "-remote-allow-system-access"]
    if profile:
        cmd += ["--profile", profile]
    return subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=die_with_parent)


def run(home, steps, end, profile=None):
    with open(os.path.join(os.path.dirname(home), "thunderbird.log"), "a") as log:
        proc = start(home, log, profile)
        try:
            m = Marionette(2828, proc)
            m.call("WebDriver:NewSession", {"capabilities": {}})
            m.call("Marionette:SetContext", {"value": "chrome"})
            m.call("WebDriver:SetTimeouts", {"script": 1800000})  # imports of many events
            made = m.call("WebDriver:ExecuteAsyncScript",
                          {"script": SCRIPT, "args": [steps]})["value"]
            if "error" in made:
                raise RuntimeError(made["error"])
            if end == "quit":
                m.call("Marionette:Quit", {"flags": ["eAttemptQuit"]})
                proc.wait(60)
            else:
                if end == "hold":
                    print(f"ready {proc.pid}", flush=True)
                    sys.stdin.read()
                time.sleep(0.5)  # the storage thread's last commit
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)
            return made
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--end", choices=["quit", "kill", "hold"], default="quit")
    parser.add_argument("--import", dest="import_file")
    parser.add_argument("--cached", action="store_true")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    if os.environ.get(MARKER) != "1":
        shutil.rmtree(out, ignore_errors=True)  # never leave an older run's profiles behind
    if not shutil.which("thunderbird"):
        print("thunderbird is not installed", file=sys.stderr)
        return SKIP
    if os.environ.get(MARKER) != "1":
        # A private network namespace: Thunderbird reaches nothing but its own loopback.
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        env = dict(os.environ, **{MARKER: "1"})
        probe = subprocess.run(unshare + ["true"], stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            print("cannot make a network namespace here (unshare -n refused)", file=sys.stderr)
            return SKIP
        try:
            return subprocess.run(unshare + [sys.executable, __file__] + sys.argv[1:],
                                  env=env, preexec_fn=die_with_parent).returncode
        except OSError as e:
            print(f"cannot make a network namespace: {e}", file=sys.stderr)
            return SKIP
    try:
        loopback_up()
    except OSError as e:
        print(f"cannot bring loopback up: {e}", file=sys.stderr)
        return SKIP

    home = os.path.join(out, "home")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(home)
    for name, text in [("work.ics", WORK_ICS), ("hidden.ics", HIDDEN_ICS), ("team.ics", TEAM_ICS),
                       ("legacy.ics", LEGACY_ICS)]:
        with open(os.path.join(out, name), "w") as f:
            f.write(text.replace("\n", "\r\n"))

    if args.import_file:
        steps = [{"type": "storage", "uri": "moz-storage-calendar://", "name": "Tuotu",
                  "ics": os.path.abspath(args.import_file)}]
        if args.cached:
            steps = [{"offline": True},
                     {"type": "caldav", "uri": "http://127.0.0.1:9/dav/imported/", "name": "Tuotu",
                      "cached": True, "ics": os.path.abspath(args.import_file)}]
        made = run(home, steps, args.end)
        with open(os.path.join(out, "calendars.json"), "w") as f:
            json.dump(made, f, ensure_ascii=False, indent=1)
        return 0

    # First the legacy profile, which a plain first run creates beside the one in use.
    first = run(home, [], "quit")
    root = os.path.join(home, ".thunderbird")
    legacy = [p for p in os.listdir(root) if p.endswith(".default")]
    legacy_steps = [{"type": "storage", "uri": "moz-storage-calendar://", "name": "Vanha",
                     "ics": os.path.join(out, "legacy.ics")}]
    run(home, legacy_steps, "quit", profile=os.path.join(root, legacy[0]))

    steps = [
        {"offline": True},
        {"type": "storage", "uri": "moz-storage-calendar://", "name": "Työ",
         "ics": os.path.join(out, "work.ics")},
        {"type": "storage", "uri": "moz-storage-calendar://", "name": "Pois",
         "ics": os.path.join(out, "hidden.ics"), "disabled": "true"},
        {"type": "caldav", "uri": "http://127.0.0.1:9/dav/team/", "name": "Tiimi", "cached": True,
         "ics": os.path.join(out, "team.ics"), "deleteOffline": ["team-deleted@example.com"]},
        {"type": "ics", "uri": "http://127.0.0.1:9/subscribed.ics", "name": "Tilattu"},
    ]
    made = run(home, steps, args.end)
    with open(os.path.join(out, "calendars.json"), "w") as f:
        json.dump(made, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
