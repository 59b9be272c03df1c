#!/usr/bin/env python3
"""cvcal's records from every source next to an independent expansion of the same events.

Writes a few hundred realistic events (zones of four continents, with and without Outlook's
Windows names, floating times, daily and weekly series with EXDATE, moved, far-moved and
cancelled instances, all-day and cancelled items, meeting links in several properties) and
lists them with `cvcal --hae` from the files (a vdir), from the desktop's calendar service
(Evolution's local calendar, then a CalDAV calendar on a loopback radicale) and from
Thunderbird profiles into which the real Thunderbird imported them, as a local calendar and as
a CalDAV calendar's offline copy (while it runs, holding its databases, and again after it was
killed, leaving its -wal files), and compares each list of
(title, start, end) with python's icalendar + recurring_ical_events for a 48 h and a 240 h
window; then all of these stores in one home, where each meeting must be listed once, and the
CalDAV calendar again once its server was stopped (read from the service's copy). Not a timed
test; run by hand:

    /usr/bin/python3 bench/calendar/check_independent.py build/default/calendar/cvcal --events 300

(Debian's python3, which python3-recurring-ical-events of scripts/packages.txt serves.)
"""

import argparse
import collections
import datetime as dt
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zoneinfo

import icalendar
import recurring_ical_events

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_eds  # noqa: E402  (the bus, radicale and home helpers)

MAKE_PROFILES = os.path.join(os.path.dirname(os.path.dirname(HERE)),
                             "tests/calendar/thunderbird/make_profiles.py")
SOURCES = ("files", "local", "caldav", "thunderbird")

USER_ZONE = "Europe/Helsinki"
ZONES = [  # (TZID written, the zone it names)
    ("Europe/Helsinki", "Europe/Helsinki"),
    ("America/New_York", "America/New_York"),
    ("Asia/Tokyo", "Asia/Tokyo"),
    ("Australia/Sydney", "Australia/Sydney"),
    ("W. Europe Standard Time", "Europe/Berlin"),
    ("Eastern Standard Time", "America/New_York"),
    ("Tokyo Standard Time", "Asia/Tokyo"),
    ("UTC", "UTC"),
    (None, USER_ZONE),  # floating: the user's zone
]
LINKS = ["LOCATION:https://teams.microsoft.com/l/meetup-join/{n}",
         "DESCRIPTION:Join https://meet.google.com/abc-{n}",
         "URL:https://example.zoom.us/j/{n}",
         "X-GOOGLE-CONFERENCE:https://meet.google.com/xyz-{n}"]


def fmt(t, tzid):
    if tzid == "UTC":
        return ":" + t.astimezone(dt.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    prefix = f";TZID={tzid}" if tzid else ""
    return prefix + ":" + t.strftime("%Y%m%dT%H%M%S")


def make_events(count, now, seed):
    rng = random.Random(seed)
    groups = []  # one list of VEVENT texts per UID
    for n in range(count):
        tzid, zone = ZONES[n % len(ZONES)]
        local_now = now.astimezone(zoneinfo.ZoneInfo(zone))
        day = local_now.date() + dt.timedelta(days=rng.randint(-20, 9))
        start = dt.datetime.combine(day, dt.time(rng.randint(7, 18), rng.choice([0, 30])))
        start = start.replace(tzinfo=zoneinfo.ZoneInfo(zone))
        length = dt.timedelta(minutes=rng.choice([30, 45, 60, 90]))
        kind = rng.choice(["single"] * 4 + ["daily", "weekly", "weekly", "allday", "cancelled",
                                            "longweekly", "rdate", "untitled"])
        uid = f"ind-{n}@example.com"
        # Untitled: an empty SUMMARY, or none at all.
        title = [f"SUMMARY:{'' if kind == 'untitled' else f'Meeting {n}'}"]
        if kind == "untitled" and n % 2:
            title = []
        lines = [f"UID:{uid}", "DTSTAMP:20240101T000000Z"] + title + [
                 LINKS[n % len(LINKS)].format(n=n),
                 f"ATTENDEE;CN=Person {n}:mailto:p{n}@example.com"]
        if kind == "longweekly":
            # An Outlook-style open series begun half a year ago: the daylight-saving
            # changes since lie between its DTSTART and the window.
            first = start - dt.timedelta(weeks=26)  # on the wall clock, as in the zone
        else:
            first = start
        if kind == "allday":
            lines += [f"DTSTART;VALUE=DATE:{day:%Y%m%d}",
                      f"DTEND;VALUE=DATE:{day + dt.timedelta(days=1):%Y%m%d}"]
        else:
            lines += ["DTSTART" + fmt(first, tzid), "DTEND" + fmt(first + length, tzid)]
        if kind == "cancelled":
            lines.append("STATUS:CANCELLED")
        if kind == "rdate":
            extra = [start + dt.timedelta(days=2, hours=1), start + dt.timedelta(days=5)]
            lines.append("RDATE" + fmt(extra[0], tzid))
            lines.append("RDATE" + fmt(extra[1], tzid))
        overrides = []
        if kind == "longweekly":
            lines.append("RRULE:FREQ=WEEKLY")
            # This week's instance moved by an hour, next week's left out.
            lines.append("EXDATE" + fmt(start + dt.timedelta(weeks=1), tzid))
            moved = start + dt.timedelta(hours=1)
            overrides.append(["RECURRENCE-ID" + fmt(start, tzid),
                              "DTSTART" + fmt(moved, tzid), "DTEND" + fmt(moved + length, tzid),
                              f"SUMMARY:Meeting {n} moved"])
        if kind in ("daily", "weekly"):
            step = dt.timedelta(days=1 if kind == "daily" else 7)
            lines.append("RRULE:FREQ=" + kind.upper() + ";COUNT=" + str(rng.randint(10, 40)))
            # Wall-clock steps in the event's own zone.
            inst = [start + k * step for k in range(1, 8)]
            lines.append("EXDATE" + fmt(inst[0], tzid))
            moved = inst[1] + dt.timedelta(hours=rng.choice([-3, 2, 5]))
            overrides.append(["RECURRENCE-ID" + fmt(inst[1], tzid),
                              "DTSTART" + fmt(moved, tzid), "DTEND" + fmt(moved + length, tzid),
                              f"SUMMARY:Meeting {n} moved"])
            far = inst[2] + dt.timedelta(days=45)
            overrides.append(["RECURRENCE-ID" + fmt(inst[2], tzid),
                              "DTSTART" + fmt(far, tzid), "DTEND" + fmt(far + length, tzid),
                              f"SUMMARY:Meeting {n} far"])
            overrides.append(["RECURRENCE-ID" + fmt(inst[3], tzid),
                              "DTSTART" + fmt(inst[3], tzid),
                              "DTEND" + fmt(inst[3] + length, tzid),
                              f"SUMMARY:Meeting {n}", "STATUS:CANCELLED"])
        texts = ["BEGIN:VEVENT\r\n" + "\r\n".join(lines) + "\r\nEND:VEVENT\r\n"]
        for o in overrides:
            texts.append("BEGIN:VEVENT\r\n" + "\r\n".join(
                [f"UID:{uid}", "DTSTAMP:20240101T000000Z"] + o) + "\r\nEND:VEVENT\r\n")
        groups.append((uid, texts))
    return groups


def calendar(texts):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//cv check//EN\r\n" + "".join(texts) +
            "END:VCALENDAR\r\n")


def reference(groups, start, end):
    """(title, start, end) of the timed, not cancelled instances touching [start, end), by an
    expansion of its own; Windows names read as the zones they name."""
    text = calendar(t for _, texts in groups for t in texts)
    for tzid, zone in ZONES:
        if tzid and tzid != zone and tzid != "UTC":
            text = text.replace(f"TZID={tzid}:", f"TZID={zone}:")
    cal = icalendar.Calendar.from_ical(text)
    user = zoneinfo.ZoneInfo(USER_ZONE)
    out = collections.Counter()  # a record listed twice must show
    margin = dt.timedelta(days=2)
    for e in recurring_ical_events.of(cal).between(start - margin, end + margin):
        if str(e.get("STATUS", "")).upper() == "CANCELLED":
            continue
        s, f = e["DTSTART"].dt, e["DTEND"].dt
        if not isinstance(s, dt.datetime):
            continue
        if s.tzinfo is None:
            s, f = s.replace(tzinfo=user), f.replace(tzinfo=user)
        s, f = s.astimezone(dt.timezone.utc), f.astimezone(dt.timezone.utc)
        touches = (start <= s < end) if s == f else (s < end and f > start)
        if touches:
            out[(str(e.get("SUMMARY", "Palaveri")), s.strftime("%Y-%m-%dT%H:%M:%SZ"),
                 f.strftime("%Y-%m-%dT%H:%M:%SZ"))] += 1
    return out


def as_thunderbird_holds(groups):
    """Thunderbird keeps an empty title as none (NULL): such events are expected as untitled."""
    return [(uid, [t.replace("\r\nSUMMARY:\r\n", "\r\n") for t in texts])
            for uid, texts in groups]


def listed(cvcal, env, hours):
    """(title, start, end) of each record, and the rest of them (attendees, the online flag)
    by start and end, to be held against the files' records."""
    out = json.loads(subprocess.run([cvcal, "--hae", str(hours)], env=env, capture_output=True,
                                    check=True).stdout)
    rest = sorted(json.dumps([r["alku"], r["loppu"], r["nimet"], r["osoitteet"], r["verkossa"]])
                  for r in out)
    return collections.Counter((r["otsikko"], r["alku"], r["loppu"]) for r in out), rest


def away_from_edges():
    # Instances start and end on whole quarter hours: keep the window's edges off them.
    while dt.datetime.now().minute % 15 not in range(2, 13):
        time.sleep(5)
    return dt.datetime.now(dt.timezone.utc)


def compare(name, got, want):
    missing, extra = want - got, got - want
    print(f"  {name}: {got.total()} records, "
          f"{'same' if not missing and not extra else 'DIFFERENT'}")
    for r in sorted(missing)[:5]:
        print("    missing", r)
    for r in sorted(extra)[:5]:
        print("    extra  ", r)
    return not missing and not extra


def start_thunderbird(root, whole, folder, cached):
    """The events imported into a Thunderbird profile by the real Thunderbird, which keeps
    running on it (headless, in a network namespace of its own): into a local calendar, or
    (cached) into the offline copy of a CalDAV calendar. Returns (the script holding it, the
    profile's home)."""
    tb = f"{root}/{folder}"
    with open(f"{root}/tb-import.ics", "w", newline="") as f:
        f.write(whole)
    holder = subprocess.Popen([sys.executable, MAKE_PROFILES, tb, "--import",
                               f"{root}/tb-import.ics", "--end", "hold"] +
                              (["--cached"] if cached else []),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = holder.stdout.readline()
    if not line.startswith("ready "):
        holder.wait()
        sys.exit(f"make_profiles.py ended without a profile ({holder.returncode})")
    return holder, f"{tb}/home"


def kill_thunderbird(name, holder, home):
    """Ends the held Thunderbird by SIGKILL; its last writes stay in the -wal files."""
    holder.stdin.close()
    holder.wait(60)
    wal = [os.path.join(d, n) for d, _, names in os.walk(home) for n in names
           if n.endswith(("-wal", "-journal")) and os.path.getsize(os.path.join(d, n)) > 0]
    print(f"Thunderbird ({name}) killed; left {len(wal)} non-empty -wal/-journal files")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cvcal")
    parser.add_argument("--events", type=int, default=300)
    parser.add_argument("--seed", type=int, default=24)
    parser.add_argument("--sources", default=",".join(SOURCES),
                        help="comma-separated, of " + ", ".join(SOURCES))
    args = parser.parse_args()
    sources = args.sources.split(",")
    cvcal = os.path.abspath(args.cvcal)
    root = tempfile.mkdtemp(prefix="cvcal-independent-")
    server = None
    holders = []  # (name, the script holding Thunderbird, its home, its environment)
    homes = []
    ok = True
    try:
        now = away_from_edges()
        groups = make_events(args.events, now, args.seed)
        whole = calendar(t for _, texts in groups for t in texts)
        runs = []  # (name, environment, the events it holds, whether all of them)

        if "files" in sources:
            files = f"{root}/files"
            env_files = compare_eds.home_env(files)
            env_files["TZ"] = USER_ZONE
            os.makedirs(f"{files}/.local/share/calendars/check")
            with open(f"{files}/.local/share/calendars/check/all.ics", "w", newline="") as f:
                f.write(whole)
            runs.append(("files", env_files, groups, True))

        if "local" in sources:
            local = f"{root}/local"
            env_local = compare_eds.home_env(local)
            with open(f"{local}/.local/share/evolution/calendar/system/calendar.ics", "w",
                      newline="") as f:
                f.write(whole)
            env_local["DBUS_SESSION_BUS_ADDRESS"] = compare_eds.start_bus(env_local)
            homes.append(local)
            runs.append(("service, local calendar", env_local, groups, True))

        if "caldav" in sources:
            caldav = f"{root}/caldav"
            env_caldav = compare_eds.home_env(caldav)
            vdir = f"{root}/vdir"
            os.makedirs(vdir)
            server, port = compare_eds.start_caldav(root, vdir)
            # radicale refuses some TZIDs without their VTIMEZONE (a real server would hold
            # one): those events are compared without it.
            held = []
            for uid, texts in groups:
                if compare_eds.request(port, "PUT", f"/user/cal/{uid}.ics",
                                       calendar(texts).encode()) < 300:
                    held.append((uid, texts))
            print(f"the CalDAV server took {len(held)} of {len(groups)} events")
            compare_eds.caldav_source(caldav, port)
            env_caldav["DBUS_SESSION_BUS_ADDRESS"] = compare_eds.start_bus(env_caldav)
            homes.append(caldav)
            listed(cvcal, env_caldav, 1)  # the service's first sync of the calendar
            runs.append(("service, CalDAV", env_caldav, held, False))

        if "thunderbird" in sources:
            for name, folder, cached in (("local calendar", "tb", False),
                                         ("CalDAV calendar's offline copy", "tb-cached", True)):
                began = time.monotonic()
                holder, home = start_thunderbird(root, whole, folder, cached)
                env = {"HOME": home, "PATH": "/usr/bin:/bin", "TZ": USER_ZONE}
                holders.append((name, holder, home, env))
                print(f"Thunderbird imported the events into a {name} in "
                      f"{time.monotonic() - began:.0f} s and keeps running on its profile")
                runs.append((f"Thunderbird, {name}, running", env, as_thunderbird_holds(groups),
                             True))

        merged = None
        if all(s in sources for s in ("files", "local", "thunderbird")):
            # Every store holding the same events in one home: each meeting listed once.
            merged = f"{root}/merged"
            env_merged = compare_eds.home_env(merged)
            for path in (f"{merged}/.local/share/evolution/calendar/system/calendar.ics",
                         f"{merged}/.local/share/calendars/check/all.ics"):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", newline="") as f:
                    f.write(whole)
            os.symlink(f"{holders[0][2]}/.thunderbird", f"{merged}/.thunderbird")
            env_merged["DBUS_SESSION_BUS_ADDRESS"] = compare_eds.start_bus(env_merged)
            homes.append(merged)
            runs.append(("every store at once, Thunderbird running", env_merged, groups, True))

        files_rest = {}  # by window: the files' attendees and flags

        def compare_all(runs):
            nonlocal ok
            for hours in (48, 240):
                now = away_from_edges()
                start, end = now - dt.timedelta(hours=12), now + dt.timedelta(hours=hours)
                want = reference(groups, start, end)
                print(f"{args.events} events, window 12 h back and {hours} h ahead: "
                      f"{want.total()} records by the independent expansion")
                for name, env, held, all_events in runs:
                    expected = want if held is groups else reference(held, start, end)
                    got, rest = listed(cvcal, env, hours)
                    ok &= compare(name, got, expected)
                    if name == "files":
                        files_rest[hours] = rest
                    elif all_events and hours in files_rest and rest != files_rest[hours]:
                        ok = False
                        print("    attendees or online flags differ from the files' records")

        compare_all(runs)
        after = []
        if server:
            # Takes connections and never answers: the calendar is read from the service's copy.
            server.send_signal(signal.SIGSTOP)
            after.append(("service, CalDAV, server stopped", env_caldav, held, False))
        for name, holder, home, env in holders:
            kill_thunderbird(name, holder, home)
            after.append((f"Thunderbird, {name}, killed", env, as_thunderbird_holds(groups), True))
        holders = []
        if merged:
            after.append(("every store at once, Thunderbird killed", env_merged, groups, True))
        if after:
            compare_all(after)
        return 0 if ok else 1
    finally:
        for _, holder, _, _ in holders:
            holder.stdin.close()
            holder.wait()
        if server:
            server.send_signal(signal.SIGCONT)
            server.terminate()
            server.wait()
        for home in homes:
            compare_eds.stop_marked(home)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
