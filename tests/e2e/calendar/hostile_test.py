#!/usr/bin/env python3
"""Hostile and huge calendars through the built cvcal, one class a row.

Usage: hostile_test.py CVCAL [--big]

Each class gets a fresh home holding the hostile calendar and a control calendar of one meeting.
A class passes when cvcal ends with status 0, writes valid JSON and nothing on standard error,
still lists the control meeting, and lists what the class expects of the hostile file. Time and
peak memory of each run are printed; --big also runs the classes at the sizes people meet them
(a 4 GB sparse file, a 200 MB calendar)."""

import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import time

UTC = dt.timezone.utc
NOW = dt.datetime.now(UTC).replace(microsecond=0, second=0)


def t(hours):
    return (NOW + dt.timedelta(hours=hours)).strftime("%Y%m%dT%H%M%SZ")


def iso(hours):
    return (NOW + dt.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%SZ")


def event(uid, title, at_hours, extra=()):
    return ["BEGIN:VEVENT", "UID:%s" % uid, "DTSTART:" + t(at_hours), "DTEND:" + t(at_hours + 1),
            "SUMMARY:" + title, *extra, "END:VEVENT"]


def calendar(*lines):
    return ("\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//cv hostile//EN", *lines,
                         "END:VCALENDAR"]) + "\r\n").encode()


def vdir(home, name="hostile"):
    d = os.path.join(home, ".local", "share", "calendars", name)
    os.makedirs(d, exist_ok=True)
    return d


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# Each class writes its calendar into a home and returns what it expects: a function of the
# records that gives a problem text, or None.
def titles(records):
    return [r["otsikko"] for r in records]


def expect_titles(*wanted):
    def check(records):
        got = [x for x in titles(records) if x != "Control"]
        return None if sorted(got) == sorted(wanted) else "titles %r, wanted %r" % (got[:5], wanted)
    return check


def nul_byte(home, big):
    write(os.path.join(vdir(home), "nul.ics"),
          calendar(*event("a", "Before", 1), *event("b", "Has\0NUL", 2), *event("c", "After", 3)))
    return expect_titles("Before", "Has\ufffdNUL", "After")


def deep_nesting(home, big):
    depth = 300000
    lines = event("a", "Sound", 1) + ["BEGIN:VEVENT", "UID:deep", "DTSTART:" + t(2)]
    lines += ["BEGIN:X-DEEP"] * depth + ["END:X-DEEP"] * depth + ["END:VEVENT"]
    write(os.path.join(vdir(home), "deep.ics"), calendar(*lines))
    return expect_titles("Sound", "Palaveri")


def deep_unclosed(home, big):
    lines = event("a", "Sound", 1) + ["BEGIN:VEVENT", "UID:deep", "DTSTART:" + t(2)]
    lines += ["BEGIN:X-DEEP"] * 300000
    write(os.path.join(vdir(home), "deep.ics"), calendar(*lines))
    return expect_titles("Sound", "Palaveri")


def long_line(home, big):
    size = (20 if big else 10) << 20
    write(os.path.join(vdir(home), "long.ics"),
          calendar(*event("a", "Long notes", 1, ["DESCRIPTION:" + "x" * size]),
                   *event("b", "Next", 2)))
    return expect_titles("Long notes", "Next")


def long_folded_line(home, big):
    size = 10 << 20
    folded = "\r\n ".join("y" * 73 for _ in range(size // 73))
    write(os.path.join(vdir(home), "folded.ics"),
          calendar(*event("a", "Folded", 1, ["X-ALT-DESC:" + folded]), *event("b", "Next", 2)))
    return expect_titles("Folded", "Next")


def brace_glob(home, big):
    groups = "{0,1,2,3,4,5,6,7,8,9}" * 7
    os.makedirs(os.path.join(home, ".config", "khal"), exist_ok=True)
    with open(os.path.join(home, ".config", "khal", "config"), "w") as f:
        f.write("[calendars]\n[[many]]\npath = ~/cal/%s\ntype = discover\n" % groups)
        f.write("[[one]]\npath = ~/cal/{a,b}\n")
    write(os.path.join(home, "cal", "b", "x.ics"), calendar(*event("k", "Khal", 1)))
    return expect_titles("Khal")


def self_link(home, big):
    d = vdir(home)
    write(os.path.join(d, "e.ics"), calendar(*event("e", "Once", 1)))
    os.symlink(d, os.path.join(d, "loop"))
    os.symlink(d, os.path.join(home, ".local", "share", "calendars", "again"))
    os.symlink(os.path.join(d, "e.ics"), os.path.join(d, "same.ics"))
    return expect_titles("Once")


def far_zone(home, big):
    # A zone 20 hours ahead of UTC; the meeting is 47 hours ahead, inside a 48-hour window.
    start = NOW + dt.timedelta(hours=47)
    wall = (start + dt.timedelta(hours=20)).strftime("%Y%m%dT%H%M%S")
    end = (start + dt.timedelta(hours=21)).strftime("%Y%m%dT%H%M%S")
    write(os.path.join(vdir(home), "far.ics"), calendar(
        "BEGIN:VTIMEZONE", "TZID:Far", "BEGIN:STANDARD", "DTSTART:19700101T000000",
        "TZOFFSETFROM:+2000", "TZOFFSETTO:+2000", "END:STANDARD", "END:VTIMEZONE",
        "BEGIN:VEVENT", "UID:far", "DTSTART;TZID=Far:" + wall, "DTEND;TZID=Far:" + end,
        "SUMMARY:Far", "END:VEVENT"))

    def check(records):
        far = [r for r in records if r["otsikko"] == "Far"]
        want = iso(47)
        return None if [r["alku"] for r in far] == [want] else "got %r, wanted %s" % (far, want)
    return check


def dense_rule(home, big):
    write(os.path.join(vdir(home), "dense.ics"), calendar(
        "BEGIN:VEVENT", "UID:dense", "DTSTART:20150101T000000Z", "DTEND:20150101T000001Z",
        "SUMMARY:Dense", "RRULE:FREQ=MINUTELY", "END:VEVENT",
        "BEGIN:VEVENT", "UID:count", "DTSTART:20160101T000000Z", "DTEND:20160101T000001Z",
        "SUMMARY:Counted", "RRULE:FREQ=SECONDLY;INTERVAL=60;COUNT=1000000000", "END:VEVENT"))

    def check(records):
        n = titles(records).count("Dense")
        c = titles(records).count("Counted")
        return None if n >= 3599 and c >= 3599 else "only %d and %d instances" % (n, c)
    return check


def many_instances(home, big):
    # One runaway series holds a series' bound and leaves the file's other meetings listed;
    # eleven of them in one file hold the file's bound together.
    def every_second(uid, title):
        return ["BEGIN:VEVENT", "UID:%s" % uid, "DTSTART:" + t(-1), "DURATION:PT1S",
                "SUMMARY:" + title, "RRULE:FREQ=SECONDLY", "END:VEVENT"]
    write(os.path.join(vdir(home), "many.ics"), calendar(
        *every_second("many", "Every second"), *event("real", "Real", 2)))
    flood = []
    for i in range(11):
        flood += every_second("flood%d" % i, "Flood")
    write(os.path.join(vdir(home, "flood"), "flood.ics"), calendar(*flood))

    def check(records):
        n = titles(records).count("Every second")
        f = titles(records).count("Flood")
        if n != 10000 or "Real" not in titles(records):
            return "%d instances and %s, wanted a series' bound of 10000 and the meeting" % (
                n, "Real" in titles(records))
        return None if f == 100000 else "%d instances, wanted the file's bound of 100000" % f
    return check


def sparse_file(home, big):
    path = os.path.join(vdir(home), "sparse.ics")
    write(path, calendar(*event("s", "Sparse", 1)))
    os.truncate(path, (4 << 30) if big else (300 << 20))
    return expect_titles("Sparse")


def huge_calendar(home, big):
    # Evolution's one calendar.ics, mostly old single meetings and a few series.
    count = 300000 if big else 30000
    d = os.path.join(home, ".local", "share", "evolution", "calendar", "system")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "calendar.ics"), "wb") as f:
        f.write(b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n")
        for n in range(count):
            at = -24 * 365 * 5 + n * (24 * 365 * 5 // count)
            f.write(("\r\n".join(event("h%d" % n, "Old %d" % n, at, [
                "ATTENDEE;CN=Person %d;ROLE=REQ-PARTICIPANT:mailto:p%d@example.com" % (n, n),
                "DESCRIPTION:" + "agenda " * 60,
                "LOCATION:https://example.zoom.us/j/%d" % n])) + "\r\n").encode())
        f.write(("\r\n".join(event("now", "Current", 2)) + "\r\nEND:VCALENDAR\r\n").encode())
    return lambda records: None if "Current" in titles(records) else "Current is missing"


def summary_spaces(home, big):
    write(os.path.join(vdir(home), "spaces.ics"),
          calendar(*event("s", "  padded title  ", 1), *event("t", "   ", 2)))
    return expect_titles("  padded title  ", "   ")


def missing_end(home, big):
    write(os.path.join(vdir(home), "open.ics"),
          b"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:o\r\nDTSTART:" + t(1).encode() +
          b"\r\nDTEND:" + t(2).encode() + b"\r\nSUMMARY:Unclosed\r\n")
    return expect_titles("Unclosed")


def garbage(home, big):
    write(os.path.join(vdir(home), "random.ics"), os.urandom(1 << 20))
    write(os.path.join(vdir(home), "params.ics"),
          calendar(*event("p", "Params", 1, ["ATTENDEE" + ";X=\"a:b\"" * 100000 + ":mailto:a@b"])))
    return expect_titles("Params")


CLASSES = [nul_byte, deep_nesting, deep_unclosed, long_line, long_folded_line, brace_glob,
           self_link, far_zone, dense_rule, many_instances, sparse_file, huge_calendar,
           summary_spaces, missing_end, garbage]


# Started from a small process: Linux reports as a child's peak the larger of its own and that
# of the process it was forked from, and this script holds large test files.
MEASURE = """
import os, sys, time
began = time.monotonic()
pid = os.posix_spawn(sys.argv[2], sys.argv[2:], os.environ)
_, status, usage = os.wait4(pid, 0)
took = time.monotonic() - began
os.write(int(sys.argv[1]), b"%d %d %f" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss, took))
"""


def run(cvcal, home, args):
    """Status, standard output, standard error, seconds and peak resident MiB of one run."""
    env = {"HOME": home, "TZ": "Europe/Helsinki", "PATH": "/usr/bin:/bin"}
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryFile() as report:
        subprocess.run([sys.executable, "-c", MEASURE, str(report.fileno()), cvcal, *args],
                       env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                       pass_fds=(report.fileno(),), timeout=300, check=True)
        out.seek(0)
        err.seek(0)
        report.seek(0)
        status, peak, took = report.read().split()
        return int(status), out.read(), err.read(), float(took), int(peak) / 1024


def main():
    cvcal = sys.argv[1]
    big = "--big" in sys.argv[2:]
    failures = 0
    print("%-18s %8s %10s  %s" % ("class", "time s", "peak MiB", "outcome"))
    for make in CLASSES:
        with tempfile.TemporaryDirectory(prefix="cvcal-hostile-") as home:
            write(os.path.join(vdir(home, "control"), "control.ics"),
                  calendar(*event("control", "Control", 1)))
            check = make(home, big)
            rc, out, err, took, peak = run(cvcal, home, ["--hae"])
            problems = []
            if rc != 0:
                problems.append("status %d" % rc)
            if err:
                problems.append("stderr %r" % err[:200])
            try:
                records = json.loads(out.decode("utf-8"))
            except (ValueError, UnicodeDecodeError) as e:
                records = []
                problems.append("not JSON: %s" % e)
            if "Control" not in titles(records):
                problems.append("the control meeting is missing")
            problem = check(records)
            if problem:
                problems.append(problem)
            # The permission word must not wait on the hostile calendar either.
            word_rc, word, word_err, word_took, _ = run(cvcal, home, [])
            if word_rc != 0 or word != b"kaytossa\n" or word_err:
                problems.append("status word %r" % word)
            print("%-18s %8.3f %10.1f  %s (word %.3f s)" % (
                make.__name__, took, peak, "ok" if not problems else "FAIL " + "; ".join(problems),
                word_took), flush=True)
            failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
