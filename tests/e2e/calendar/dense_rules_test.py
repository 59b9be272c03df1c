#!/usr/bin/env python3
"""Dense and long-running recurrence rules through the built cvcal, each checked against
python-dateutil's rrule, an expansion independent of libical.

Usage: dense_rules_test.py CVCAL

The program reads the clock itself, so each case is run between two readings of the clock: every
instance inside the narrower window must be listed, and nothing outside the wider one."""

import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import time

from dateutil import rrule, tz

UTC = dt.timezone.utc


def now_utc():
    return dt.datetime.now(UTC).replace(microsecond=0)


def ics_time(t, zone):
    if zone is None:
        return t.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ")
    return t.astimezone(tz.gettz(zone)).strftime("%Y%m%dT%H%M%S")


def count_until(rule, dtstart, now, more):
    """A COUNT that makes the rule end `more` instances after now."""
    return len(rrule.rrulestr(rule, dtstart=dtstart).between(dtstart, now, inc=True)) + more


def minutes_since(start, now, step=60):
    """How many instances a rule of one instance per step seconds has made until now."""
    return int((now - start).total_seconds() // step)


# Each case: a name, the rule (a function of the present, for COUNTs that end in the window),
# DTSTART (a function of the present), its zone (None: UTC), the length in seconds, and the
# hours value given to cvcal.
CASES = [
    ("plain: secondly since 2015", lambda n: "FREQ=SECONDLY",
     lambda n: dt.datetime(2015, 3, 1, 0, 0, 7, tzinfo=UTC), None, 1, "-11"),
    ("plain: minutely since 2010", lambda n: "FREQ=MINUTELY",
     lambda n: dt.datetime(2010, 1, 1, 0, 0, 30, tzinfo=UTC), None, 30, None),
    ("plain: secondly, COUNT of a billion, since 2016", lambda n: "FREQ=SECONDLY;COUNT=1000000000",
     lambda n: dt.datetime(2016, 1, 1, 0, 0, 0, tzinfo=UTC), None, 1, "-11"),
    ("plain: minutely, COUNT ending inside the window",
     lambda n: "FREQ=MINUTELY;COUNT=%d" % (minutes_since(dt.datetime(2011, 1, 1, tzinfo=UTC), n) - 300),
     lambda n: dt.datetime(2011, 1, 1, tzinfo=UTC), None, 45, None),
    ("plain: every 13 s until inside the window",
     lambda n: "FREQ=SECONDLY;INTERVAL=13;UNTIL=" + (n - dt.timedelta(hours=11, minutes=30))
     .strftime("%Y%m%dT%H%M%SZ"),
     lambda n: dt.datetime(2014, 7, 1, 0, 0, 3, tzinfo=UTC), None, 5, "-11"),
    ("plain: hourly, interval 7, COUNT past the window, since 1970",
     lambda n: "FREQ=HOURLY;INTERVAL=7;COUNT=99999999",
     lambda n: dt.datetime(1970, 1, 1, 5, tzinfo=UTC), None, 3600, None),
    ("minutely at 9 and 17, COUNT huge, since 2015",
     lambda n: "FREQ=MINUTELY;BYHOUR=9,17;COUNT=900000000",
     lambda n: dt.datetime(2015, 1, 1, 9, 0, tzinfo=UTC), None, 30, None),
    ("minutely, interval 7, office hours, since 2024",
     lambda n: "FREQ=MINUTELY;INTERVAL=7;BYHOUR=9,10,11,12,13,14",
     lambda n: dt.datetime(2024, 5, 3, 9, 4, 0, tzinfo=UTC), None, 120, None),
    ("hourly, interval 5, weekdays, COUNT ending in the window",
     lambda n: "FREQ=HOURLY;INTERVAL=5;BYDAY=MO,TU,WE,TH,FR;COUNT=%d"
     % (len(list(rrule.rrulestr("FREQ=HOURLY;INTERVAL=5;BYDAY=MO,TU,WE,TH,FR",
                                 dtstart=dt.datetime(2003, 6, 2, 8, tzinfo=UTC))
                 .between(dt.datetime(2003, 6, 2, 8, tzinfo=UTC), n, inc=True))) + 3),
     lambda n: dt.datetime(2003, 6, 2, 8, tzinfo=UTC), None, 1800, None),
    ("daily in Helsinki, COUNT since 1999, across summer time",
     lambda n: "FREQ=DAILY;COUNT=20000",
     lambda n: dt.datetime(1999, 1, 4, 9, 30, tzinfo=tz.gettz("Europe/Helsinki")),
     "Europe/Helsinki", 3600, None),
    ("every 15 min in New York, business hours, since 2020",
     lambda n: "FREQ=MINUTELY;INTERVAL=15;BYHOUR=9,10,11,12,13,14,15,16;BYDAY=MO,TU,WE,TH,FR",
     lambda n: dt.datetime(2020, 3, 2, 9, 0, tzinfo=tz.gettz("America/New_York")),
     "America/New_York", 600, None),
    ("weekly with hours and minutes, COUNT, since 2000",
     lambda n: "FREQ=WEEKLY;BYDAY=MO,WE,FR,SU;BYHOUR=8,16;BYMINUTE=0,30;COUNT=5000000",
     lambda n: dt.datetime(2000, 1, 3, 8, 0, tzinfo=UTC), None, 900, None),
    ("weekly, interval 2, three days, weeks from Sunday, COUNT ending in the window",
     lambda n: "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,SU;WKST=SU;COUNT=%d" % count_until(
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,SU;WKST=SU",
         dt.datetime(2001, 3, 7, 14, 0, tzinfo=UTC), n, 2),
     lambda n: dt.datetime(2001, 3, 7, 14, 0, tzinfo=UTC), None, 3600, "400"),
    ("weekly, interval 2, three days, weeks from Monday, since 2001",
     lambda n: "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,SU",
     lambda n: dt.datetime(2001, 3, 7, 14, 0, tzinfo=UTC), None, 3600, "400"),
    ("weekly, interval 3, on DTSTART's day, since 1995",
     lambda n: "FREQ=WEEKLY;INTERVAL=3",
     lambda n: dt.datetime(1995, 6, 1, 23, 30, tzinfo=UTC), None, 5400, "600"),
    ("weekly on days other than DTSTART's, COUNT ending in the window",
     lambda n: "FREQ=WEEKLY;BYDAY=TU,FR;COUNT=%d" % count_until(
         "FREQ=WEEKLY;BYDAY=TU,FR", dt.datetime(2019, 9, 2, 8, 0, tzinfo=UTC), n, 1),
     lambda n: dt.datetime(2019, 9, 2, 8, 0, tzinfo=UTC), None, 1800, "200"),
    ("every third day in New York, COUNT, since 1980",
     lambda n: "FREQ=DAILY;INTERVAL=3;COUNT=100000",
     lambda n: dt.datetime(1980, 2, 29, 7, 15, tzinfo=tz.gettz("America/New_York")),
     "America/New_York", 2700, "200"),
    ("monthly, interval 5, Mondays at 10, since 1985",
     lambda n: "FREQ=MONTHLY;INTERVAL=5;BYDAY=MO;BYHOUR=10",
     lambda n: dt.datetime(1985, 2, 4, 10, 0, tzinfo=UTC), None, 3600, "2000"),
    ("monthly, every third hour of every day, since 1990",
     lambda n: "FREQ=MONTHLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,"
     "21,22,23,24,25,26,27,28,29,30,31;BYHOUR=0,3,6,9,12,15,18,21",
     lambda n: dt.datetime(1990, 1, 1, 0, 0, tzinfo=UTC), None, 600, None),
    ("yearly, every quarter hour of every day, since 2024",
     lambda n: "FREQ=YEARLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;"
     "BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;BYMINUTE=0,15,30,45",
     lambda n: dt.datetime(2024, 1, 1, 0, 0, tzinfo=UTC), None, 300, "-6"),
]


def write_calendar(home, rule, dtstart, zone, length):
    end = dtstart + dt.timedelta(seconds=length)
    zone_param = "" if zone is None else ";TZID=" + zone
    text = "\r\n".join([
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//cv dense//EN",
        "BEGIN:VEVENT", "UID:dense@example.com", "DTSTAMP:20240101T000000Z",
        "DTSTART%s:%s" % (zone_param, ics_time(dtstart, zone)),
        "DTEND%s:%s" % (zone_param, ics_time(end, zone)),
        "SUMMARY:Dense", "RRULE:" + rule,
        "END:VEVENT", "END:VCALENDAR", ""])
    folder = os.path.join(home, ".local", "share", "calendars", "dense")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "dense.ics"), "w", newline="") as f:
        f.write(text)
    # A second calendar, which must still be listed beside the dense one.
    with open(os.path.join(folder, "other.ics"), "w", newline="") as f:
        f.write("\r\n".join([
            "BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:other@example.com",
            "DTSTART:" + ics_time(now_utc() - dt.timedelta(hours=11, minutes=50), None),
            "DTEND:" + ics_time(now_utc() - dt.timedelta(hours=11, minutes=40), None),
            "SUMMARY:Other", "END:VEVENT", "END:VCALENDAR", ""]))


def plain_instances(rule, dtstart, low, high):
    """A rule of one instance every INTERVAL seconds, minutes or hours, counted by hand:
    dateutil would step there one instance at a time from a DTSTART of years ago."""
    parts = dict(p.split("=") for p in rule.split(";"))
    unit = {"SECONDLY": 1, "MINUTELY": 60, "HOURLY": 3600}[parts["FREQ"]]
    step = unit * int(parts.get("INTERVAL", "1"))
    assert set(parts) <= {"FREQ", "INTERVAL", "COUNT", "UNTIL"}
    first = max(0, -(-int((low - dtstart).total_seconds()) // step))
    k = first
    while True:
        s = dtstart + dt.timedelta(seconds=k * step)
        if s >= high or ("COUNT" in parts and k >= int(parts["COUNT"])):
            return
        if "UNTIL" in parts and s > dt.datetime.strptime(parts["UNTIL"], "%Y%m%dT%H%M%SZ").replace(tzinfo=UTC):
            return
        yield s
        k += 1


def expected(rule, dtstart, length, low, high, plain):
    """Instances (start, end) that touch [low, high), by dateutil or, for plain rules, by hand."""
    d = dt.timedelta(seconds=length)
    from_ = low - d - dt.timedelta(seconds=1)
    if plain:
        starts = plain_instances(rule, dtstart, from_, high)
    else:
        starts = rrule.rrulestr(rule, dtstart=dtstart).between(from_, high, inc=True)
    out = set()
    for s in starts:
        s_utc = s.astimezone(UTC)
        e_utc = (s + d).astimezone(UTC)
        if s_utc < high and e_utc > low:
            out.add((s_utc.strftime("%Y-%m-%dT%H:%M:%SZ"), e_utc.strftime("%Y-%m-%dT%H:%M:%SZ")))
    return out


def window(at, hours):
    end = at + dt.timedelta(hours=float(hours)) if hours is not None else at + dt.timedelta(hours=48)
    return at - dt.timedelta(hours=12), end


def main():
    cvcal = sys.argv[1]
    failures = 0
    for name, rule_of, start_of, zone, length, hours in CASES:
        plain = name.startswith("plain")
        with tempfile.TemporaryDirectory(prefix="cvcal-dense-") as home:
            before = now_utc()
            rule, dtstart = rule_of(before), start_of(before)
            write_calendar(home, rule, dtstart, zone, length)
            env = {"HOME": home, "TZ": "UTC", "PATH": "/usr/bin:/bin"}
            args = [cvcal, "--hae"] + ([hours] if hours is not None else [])
            t0 = now_utc()
            began = time.monotonic()
            run = subprocess.run(args, env=env, capture_output=True, timeout=60)
            took = time.monotonic() - began
            t1 = now_utc() + dt.timedelta(seconds=1)
            problems = []
            if run.returncode != 0:
                problems.append("status %d" % run.returncode)
            if run.stderr:
                problems.append("stderr: %r" % run.stderr[:200])
            records = json.loads(run.stdout)
            got = {(r["alku"], r["loppu"]) for r in records if r["otsikko"] == "Dense"}
            if not any(r["otsikko"] == "Other" for r in records) and hours in (None,):
                problems.append("the other calendar is missing")
            # Everything in both windows must be there; nothing outside either.
            lo0, hi0 = window(t0, hours)
            lo1, hi1 = window(t1, hours)
            must = expected(rule, dtstart, length, lo1, hi0, plain)
            may = expected(rule, dtstart, length, lo0, hi1, plain)
            missing = must - got
            extra = got - may
            if missing:
                problems.append("%d missing, e.g. %s" % (len(missing), sorted(missing)[:3]))
            if extra:
                problems.append("%d extra, e.g. %s" % (len(extra), sorted(extra)[:3]))
            if not must:
                problems.append("the case lists nothing: it shows nothing")
            status = "ok" if not problems else "FAIL " + "; ".join(problems)
            print("%-60s %6d instances %6.3f s  %s" % (name, len(got), took, status))
            failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
