#!/usr/bin/env python3
"""Writes a vdir of one-event .ics files around the present: by default 10 000 events, every
tenth of them weekly, each with attendees and a meeting link. --single writes them all into one
calendar.ics instead (Evolution's local calendar); --exceptions gives each weekly series an
excluded date and a moved instance."""

import argparse
import datetime as dt
import os
import random

LINKS = [
    "https://teams.microsoft.com/l/meetup-join/19%3ameeting_{n}",
    "https://meet.google.com/abc-defg-{n}",
    "https://example.zoom.us/j/{n}",
    "https://example.webex.com/meet/{n}",
]


def event_lines(n, start, weekly, rng, exceptions):
    stamp = start.strftime("%Y%m%dT%H%M%S")
    end = (start + dt.timedelta(minutes=rng.choice([30, 45, 60, 90]))).strftime("%Y%m%dT%H%M%S")
    lines = [
        "BEGIN:VEVENT",
        f"UID:bench-{n}@example.com",
        "DTSTAMP:20240101T000000Z",
        f"DTSTART;TZID=Europe/Helsinki:{stamp}",
        f"DTEND;TZID=Europe/Helsinki:{end}",
        f"SUMMARY:Meeting {n}",
        f"LOCATION:{LINKS[n % 4].format(n=n)}",
        "DESCRIPTION:Agenda\\nFirst item\\, second item",
    ]
    if weekly:
        lines.append("RRULE:FREQ=WEEKLY;BYDAY=" + ["MO", "TU", "WE", "TH", "FR"][start.weekday() % 5])
    attendees = [f"ATTENDEE;CN=Person {n}-{k};ROLE=REQ-PARTICIPANT:mailto:p{n}.{k}@example.com"
                 for k in range(rng.randint(1, 5))]
    lines += attendees
    lines.append("END:VEVENT")
    if weekly and exceptions:
        # One instance excluded and the next one moved by an hour.
        first = start + dt.timedelta(days=(start.weekday() % 5 - start.weekday()) % 7)
        excluded = first + dt.timedelta(weeks=rng.randint(1, 20))
        moved = excluded + dt.timedelta(weeks=1)
        lines.insert(len(lines) - 1 - len(attendees),
                     "EXDATE;TZID=Europe/Helsinki:" + excluded.strftime("%Y%m%dT%H%M%S"))
        lines += [
            "BEGIN:VEVENT",
            f"UID:bench-{n}@example.com",
            "DTSTAMP:20240101T000000Z",
            "RECURRENCE-ID;TZID=Europe/Helsinki:" + moved.strftime("%Y%m%dT%H%M%S"),
            "DTSTART;TZID=Europe/Helsinki:" + (moved + dt.timedelta(hours=1)).strftime("%Y%m%dT%H%M%S"),
            "DTEND;TZID=Europe/Helsinki:" + (moved + dt.timedelta(hours=2)).strftime("%Y%m%dT%H%M%S"),
            f"SUMMARY:Meeting {n} (moved)",
            *attendees,
            "END:VEVENT",
        ]
    return lines


HEADER = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//cv bench//EN"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--weekly-every", type=int, default=10)
    parser.add_argument("--exceptions", action="store_true")
    parser.add_argument("--single", action="store_true", help="one calendar.ics in dir")
    args = parser.parse_args()
    rng = random.Random(7)
    os.makedirs(args.dir, exist_ok=True)
    single = open(os.path.join(args.dir, "calendar.ics"), "w", newline="") if args.single else None
    if single:
        single.write("\r\n".join(HEADER) + "\r\n")
    now = dt.datetime.now().replace(minute=0, second=0, microsecond=0)
    for n in range(args.events):
        weekly = n % args.weekly_every == 0
        # Weekly series began up to a year ago; single events lie within two months of now.
        days = rng.randint(-365, 0) if weekly else rng.randint(-60, 60)
        start = now + dt.timedelta(days=days, hours=rng.randint(-6, 6))
        start = start.replace(hour=max(7, min(start.hour, 17)))
        lines = event_lines(n, start, weekly, rng, args.exceptions)
        if single:
            single.write("\r\n".join(lines) + "\r\n")
            continue
        with open(os.path.join(args.dir, f"bench-{n}.ics"), "w", newline="") as f:
            f.write("\r\n".join(HEADER + lines + ["END:VCALENDAR", ""]))
    if single:
        single.write("END:VCALENDAR\r\n")
        single.close()


if __name__ == "__main__":
    main()
