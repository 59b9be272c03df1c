#!/usr/bin/env python3
"""Writes a vdir of one-event .ics files around the present: by default 10 000 events, every
tenth of them weekly, each with attendees and a meeting link."""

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


def event_text(n, start, weekly, rng):
    stamp = start.strftime("%Y%m%dT%H%M%S")
    end = (start + dt.timedelta(minutes=rng.choice([30, 45, 60, 90]))).strftime("%Y%m%dT%H%M%S")
    lines = [
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//cv bench//EN",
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
    for k in range(rng.randint(1, 5)):
        lines.append(f"ATTENDEE;CN=Person {n}-{k};ROLE=REQ-PARTICIPANT:mailto:p{n}.{k}@example.com")
    lines += ["END:VEVENT", "END:VCALENDAR", ""]
    return "\r\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--weekly-every", type=int, default=10)
    args = parser.parse_args()
    rng = random.Random(7)
    os.makedirs(args.dir, exist_ok=True)
    now = dt.datetime.now().replace(minute=0, second=0, microsecond=0)
    for n in range(args.events):
        weekly = n % args.weekly_every == 0
        # Weekly series began up to a year ago; single events lie within two months of now.
        days = rng.randint(-365, 0) if weekly else rng.randint(-60, 60)
        start = now + dt.timedelta(days=days, hours=rng.randint(-6, 6))
        start = start.replace(hour=max(7, min(start.hour, 17)))
        with open(os.path.join(args.dir, f"bench-{n}.ics"), "w", newline="") as f:
            f.write(event_text(n, start, weekly, rng))


if __name__ == "__main__":
    main()
