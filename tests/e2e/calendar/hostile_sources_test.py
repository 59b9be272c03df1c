#!/usr/bin/env python3
"""Every file the readers of Thunderbird's calendars, Evolution's key files and khal's
configuration open, replaced by something hostile; and Thunderbird stores made by hand to hurt.

Usage: hostile_sources_test.py CVCAL

One home holds a meeting in each kind of source: a vdir ("Control"), a Thunderbird store
("Tietokannasta") and a Thunderbird calendar in a file:// file ("Tiedostokalenteri") of a
profile found through profiles.ini and installs.ini, Evolution's local calendar with its
.source file ("Evolutionista") and a khal calendar outside the data home ("Khal").

The table puts a FIFO, a link to /dev/zero, a sparse 4 GiB file and a file over the reader's
bound in place of each file in turn. A row passes when cvcal ends with status 0 and nothing on
standard error, lists every meeting that does not hang on the replaced file (and, for a file
read up to its bound, the meetings its readable part gives), leaves nothing in its temporary
folders, and the status word answers the same way. Then hostile stores replace the real one;
none may list a meeting it does not hold. Time and peak memory of each run are printed."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_test as h  # noqa: E402  (the calendar helpers and the measuring child)

ALL = {"Control", "Tietokannasta", "Tiedostokalenteri", "Evolutionista", "Khal"}
SETTINGS_BOUND = 16 << 20
FILE_BOUND = 256 << 20


def us(hours):
    return int((h.NOW.timestamp() + hours * 3600) * 1000000)


def table_sql():
    return """
        CREATE TABLE cal_calendar_schema_version (version INTEGER);
        INSERT INTO cal_calendar_schema_version VALUES (23);
        CREATE TABLE cal_events (cal_id TEXT, id TEXT, time_created INTEGER,
            last_modified INTEGER, title TEXT, priority INTEGER, privacy TEXT, ical_status TEXT,
            flags INTEGER, event_start INTEGER, event_end INTEGER, event_stamp INTEGER,
            event_start_tz TEXT, event_end_tz TEXT, recurrence_id INTEGER,
            recurrence_id_tz TEXT, alarm_last_ack INTEGER, offline_journal INTEGER);
        CREATE TABLE cal_properties (cal_id TEXT, item_id TEXT, recurrence_id INTEGER,
            recurrence_id_tz TEXT, key TEXT, value BLOB);
        CREATE TABLE cal_attendees (cal_id TEXT, item_id TEXT, recurrence_id INTEGER,
            recurrence_id_tz TEXT, icalString TEXT);
        CREATE TABLE cal_recurrence (cal_id TEXT, item_id TEXT, icalString TEXT);
    """


def add_event(db, uid, title, start, end, flags=0, zone="UTC"):
    db.execute("INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
               "event_start_tz, event_end_tz) VALUES ('cal1', ?, ?, ?, ?, ?, ?, ?)",
               (uid, title, flags, start, end, zone, zone))


def make_store(path, fill=None, schema=None):
    """A store with the real meeting; fill adds more, schema replaces the tables."""
    if os.path.lexists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(schema if schema is not None else table_sql())
    if schema is None:
        add_event(db, "real@example.com", "Tietokannasta", us(2), us(2.5))
    if fill:
        fill(db)
    db.commit()
    db.close()


class Home:
    def __init__(self, root):
        self.root = root
        self.tb = os.path.join(root, ".thunderbird")
        self.profile = os.path.join(self.tb, "p.default")
        self.store = os.path.join(self.profile, "calendar-data", "local.sqlite")
        self.tmp = os.path.join(root, "tmp")
        self.run_dir = os.path.join(root, "run")
        os.makedirs(self.tmp)
        os.makedirs(self.run_dir, mode=0o700)
        h.write(os.path.join(h.vdir(root, "control"), "control.ics"),
                h.calendar(*h.event("control", "Control", 1)))
        self.files = {
            "profiles.ini": (os.path.join(self.tb, "profiles.ini"),
                             b"[Profile0]\nName=p\nIsRelative=1\nPath=p.default\nDefault=1\n"),
            "installs.ini": (os.path.join(self.tb, "installs.ini"),
                             b"[FDC34C9F024745EB]\nDefault=p.default\nLocked=1\n"),
            "prefs.js": (os.path.join(self.profile, "prefs.js"), self.prefs()),
            ".source": (os.path.join(root, ".config", "evolution", "sources", "work.source"),
                        b"[Data Source]\nDisplayName=Work\nEnabled=true\n\n[Calendar]\n"
                        b"BackendName=local\nSelected=true\n"),
            "khal config": (os.path.join(root, ".config", "khal", "config"),
                            b"[calendars]\n[[k]]\npath = ~/khalcal/k\ntype = calendar\n"),
            "file:// calendar": (os.path.join(root, "Tiedostot", "oma.ics"),
                                 h.calendar(*h.event("file", "Tiedostokalenteri", 3))),
        }
        for path, data in self.files.values():
            h.write(path, data)
        h.write(os.path.join(root, ".local", "share", "evolution", "calendar", "work",
                             "calendar.ics"), h.calendar(*h.event("evo", "Evolutionista", 4)))
        h.write(os.path.join(root, "khalcal", "k", "k.ics"), h.calendar(*h.event("k", "Khal", 5)))
        os.makedirs(os.path.dirname(self.store), exist_ok=True)
        make_store(self.store)

    def prefs(self):
        uri = "file://" + os.path.join(self.root, "Tiedostot", "oma.ics")
        lines = []
        for cal, key, value in [("cal1", "type", '"storage"'),
                                ("cal1", "uri", '"moz-storage-calendar://"'),
                                ("f1", "type", '"ics"'), ("f1", "uri", '"%s"' % uri)]:
            lines.append('user_pref("calendar.registry.%s.%s", %s);\n' % (cal, key, value))
        return "".join(lines).encode()

    def env(self):
        return {"HOME": self.root, "TZ": "Europe/Helsinki", "PATH": "/usr/bin:/bin",
                "TMPDIR": self.tmp, "XDG_RUNTIME_DIR": self.run_dir}

    def leftovers(self):
        return sorted(os.listdir(self.tmp) + os.listdir(self.run_dir))


def run(home, args):
    """Status, standard output, standard error, seconds and peak resident MiB of one run."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryFile() as report:
        subprocess.run([sys.executable, "-c", h.MEASURE, str(report.fileno()), CVCAL, *args],
                       env=home.env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                       pass_fds=(report.fileno(),), timeout=120, check=True)
        out.seek(0)
        err.seek(0)
        report.seek(0)
        status, peak, took = report.read().split()
        return int(status), out.read(), err.read(), float(took), int(peak) / 1024


def check_run(home, wanted, forbidden=(), online_ok=True):
    """Problems of one --hae run and one status-word run, and the figures of the first."""
    problems = []
    rc, out, err, took, peak = run(home, ["--hae"])
    if rc != 0:
        problems.append("status %d" % rc)
    if err:
        problems.append("stderr %r" % err[:200])
    try:
        records = json.loads(out.decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        records = []
        problems.append("not JSON: %s" % e)
    titles = [r["otsikko"] for r in records]
    if set(titles) & ALL != set(wanted):
        problems.append("listed %s, wanted %s" % (sorted(set(titles)), sorted(wanted)))
    for f in forbidden:
        if f in titles:
            problems.append("listed %r" % f)
    if not online_ok and any(r["verkossa"] for r in records):
        problems.append("an online meeting was listed")
    if home.leftovers():
        problems.append("left %r" % home.leftovers())
    word_rc, word, word_err, word_took, _ = run(home, [])
    if word_rc != 0 or word != b"kaytossa\n" or word_err:
        problems.append("status word %r %r" % (word, word_err[:100]))
    if home.leftovers():
        problems.append("the word left %r" % home.leftovers())
    return problems, took, peak, word_took, titles


# ---- the table: each file replaced

def fifo(path, data, bound):
    os.mkfifo(path)


def dev_zero(path, data, bound):
    os.symlink("/dev/zero", path)


def sparse(path, data, bound):
    h.write(path, data)
    os.truncate(path, 4 << 30)


def over_bound(path, data, bound):
    # What the reader takes first, then more than the bound of padding a reader skips.
    comment = b"# " if path.endswith((".ini", ".source", "config")) else b"// "
    if path.endswith(".ics"):
        pad = b"X-PAD:" + b"x" * 1000 + b"\r\n"
        tail = b"END:VCALENDAR\r\n"
        data = data[:-len(tail)]
    else:
        pad = comment + b"x" * 1000 + b"\n"
        tail = b""
    with open(path, "wb") as f:
        f.write(data)
        block = pad * 1024
        for _ in range(bound // len(block) + 1):
            f.write(block)
        f.write(tail)


# What a replaced file costs, by kind: the meetings that depend on it. A file read up to its
# bound still gives what its first part says.
DEPENDS = {
    "profiles.ini": set(),  # installs.ini names the profile instead
    "installs.ini": set(),  # profiles.ini's Default=1 answers instead
    "prefs.js": {"Tietokannasta", "Tiedostokalenteri"},
    "local.sqlite": {"Tietokannasta"},
    "local.sqlite-wal": {"Tietokannasta"},
    "local.sqlite-journal": {"Tietokannasta"},
    ".source": set(),  # no key file: the calendar is shown
    "khal config": {"Khal"},
    "file:// calendar": {"Tiedostokalenteri"},
}
# Files whose readable part is read within the bound (the rest left unread); the store's files
# beyond the bound are not copied at all.
READ_TO_BOUND = {"profiles.ini", "installs.ini", "prefs.js", ".source", "khal config",
                 "file:// calendar"}


def file_cases():
    for name in DEPENDS:
        for how in (fifo, dev_zero, sparse, over_bound):
            yield name, how


def replace(home, name, how):
    if name.startswith("local.sqlite"):
        path = home.store + name[len("local.sqlite"):]
        data = open(home.store, "rb").read() if name == "local.sqlite" else b"\0" * 4096
        bound = FILE_BOUND
    else:
        path, data = home.files[name]
        bound = FILE_BOUND if name == "file:// calendar" else SETTINGS_BOUND
    if os.path.lexists(path):
        os.remove(path)
    how(path, data, bound)
    lost = DEPENDS[name]
    if how in (sparse, over_bound) and name in READ_TO_BOUND:
        lost = set()
    return ALL - lost


# ---- hostile stores, made by hand

def far_times(db):
    # A daily invitation with a meeting link stored for year 3001, and at both ends of the
    # range: libical holds none of these times.
    for uid, at in [("y3001", 32535252000 * 1000000), ("max", 2 ** 63 - 1), ("min", -2 ** 63)]:
        add_event(db, uid, "Vale " + uid, at, at, flags=16)
        db.execute("INSERT INTO cal_recurrence VALUES ('cal1', ?, 'RRULE:FREQ=DAILY')", (uid,))
        db.execute("INSERT INTO cal_properties VALUES ('cal1', ?, NULL, NULL, 'LOCATION', "
                   "'https://meet.google.com/abc-defg-hij')", (uid,))


ENDLESS = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r)"


def endless_version_view():
    return table_sql().replace(
        "CREATE TABLE cal_calendar_schema_version (version INTEGER);\n"
        "        INSERT INTO cal_calendar_schema_version VALUES (23);",
        "CREATE VIEW cal_calendar_schema_version AS %s SELECT 23 AS version FROM r "
        "WHERE x = 0;" % ENDLESS)


def view_of_events(select):
    start = table_sql().index("CREATE TABLE cal_events")
    end = table_sql().index("CREATE TABLE cal_properties")
    return (table_sql()[:start] +
            "CREATE VIEW cal_events AS %s SELECT 'cal1' AS cal_id, 'v' || x AS id, %s AS title, "
            "0 AS flags, %d AS event_start, %d AS event_end, 'UTC' AS event_start_tz, "
            "'UTC' AS event_end_tz, NULL AS recurrence_id, NULL AS recurrence_id_tz, "
            "NULL AS ical_status, NULL AS offline_journal FROM r %s;\n"
            % (ENDLESS, select[0], us(1), us(2), select[1]) + table_sql()[end:])


def slow_titles(path):
    # A table whose titles are computed on every read, each a large string: only the read's
    # time bound ends it. The column comes last, so that the rows are not computed here.
    make_store(path, schema=table_sql().replace("title TEXT,", ""))
    db = sqlite3.connect(path)
    db.executemany("INSERT INTO cal_events (cal_id, id, flags, event_start, event_end, "
                   "event_start_tz, event_end_tz) VALUES ('cal1', ?, 0, ?, ?, 'UTC', 'UTC')",
                   (("s%d" % i, us(1), us(2)) for i in range(10000)))
    db.execute("ALTER TABLE cal_events ADD COLUMN title TEXT GENERATED ALWAYS AS "
               "(printf('%.*c', 50000000, 'x')) VIRTUAL")
    db.commit()
    db.close()


def long_title(size):
    def fill(db):
        db.execute("UPDATE cal_events SET title = ? WHERE id = 'real@example.com'",
                   ("x" * size,))
        add_event(db, "next@example.com", "Seuraava", us(3), us(3.5))
    return fill


def many_rows(recurring):
    def fill(db):
        rows = ((("r%d" % i), "Rivi %d" % i, 16 if recurring else 0, us(1), us(1.5), "UTC", "UTC")
                for i in range(1000000))
        db.executemany("INSERT INTO cal_events (cal_id, id, title, flags, event_start, "
                       "event_end, event_start_tz, event_end_tz) VALUES ('cal1', ?, ?, ?, ?, ?, "
                       "?, ?)", rows)
        if recurring:
            db.executemany("INSERT INTO cal_recurrence VALUES ('cal1', ?, 'RRULE:FREQ=DAILY')",
                           (("r%d" % i,) for i in range(1000000)))
    return fill


# name, store maker, meetings wanted (besides those of the other sources), titles never listed
STORES = [
    ("year 3001 and INT64_MAX/MIN times", lambda p: make_store(p, far_times), {"Tietokannasta"},
     ("Vale y3001", "Vale max", "Vale min")),
    ("endless view as the schema version",
     lambda p: make_store(p, schema=endless_version_view()), set(), ()),
    ("endless view as the events",
     lambda p: make_store(p, schema=view_of_events(("'Vale'", ""))), set(), ("Vale",)),
    ("view of 100 MB titles",
     lambda p: make_store(p, schema=view_of_events(("printf('%.*c', 100000000, 'x')",
                                                    "LIMIT 100"))), set(), ()),
    # The title is left out, as a line over the bound is: the meeting is listed untitled.
    ("title of 10 MB (over a line's bound)", lambda p: make_store(p, long_title(10 << 20)),
     {"Seuraava", "Palaveri"}, ()),
    ("title of 100 MB (over a value's bound)", lambda p: make_store(p, long_title(100 << 20)),
     set(), ()),
    ("10^4 titles of 50 MB computed on each read",
     slow_titles, set(), ()),
    ("10^6 rows", lambda p: make_store(p, many_rows(False)), set(), ()),
    ("10^6 recurring rows", lambda p: make_store(p, many_rows(True)), set(), ()),
]


def leftovers_of_killed_runs(home):
    """A run killed by SIGKILL leaves its copy; a later run removes its user's own leftovers
    once untouched long enough, and nothing that is not one of them."""
    problems = []
    make_store(home.store, many_rows(False))  # large enough that the copy takes a while
    child = subprocess.Popen([CVCAL, "--hae"], env=home.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while not os.listdir(home.run_dir) and time.monotonic() < deadline:
        time.sleep(0.001)
    child.send_signal(signal.SIGKILL)
    child.wait()
    left = os.listdir(home.run_dir)
    if len(left) != 1 or not left[0].startswith("cvcal-store-%d-" % child.pid):
        problems.append("the killed run left %r in the runtime folder" % left)
    # Not ours to remove: a live process's copy, another user's, a link, another name.
    keep = ["cvcal-store-%d-abcdef" % os.getpid(), "cvcal-store-1-Zz09ab", "cvcal-store-x-abcdef",
            "cvcal-store-999999999-link00", "other"]
    for name in keep[:4]:
        if "link" in name:
            os.symlink(home.tmp, os.path.join(home.tmp, name))
        else:
            os.mkdir(os.path.join(home.tmp, name))
    os.mkdir(os.path.join(home.tmp, "other"))
    if os.geteuid() == 0:
        os.chown(os.path.join(home.tmp, "cvcal-store-1-Zz09ab"), 65534, 65534)
        dead_other = os.path.join(home.tmp, "cvcal-store-999999998-nobody")
        os.mkdir(dead_other)
        os.chown(dead_other, 65534, 65534)
        keep.append(os.path.basename(dead_other))
    dead = os.path.join(home.tmp, "cvcal-store-999999997-dead00")
    os.mkdir(dead)
    h.write(os.path.join(dead, "local.sqlite"), b"copy")
    old = time.time() - 3600
    for d in [os.path.join(home.run_dir, n) for n in left] + [dead] + \
            [os.path.join(home.tmp, n) for n in keep]:
        os.utime(d, (old, old), follow_symlinks=False)
    make_store(home.store)
    rc, out, err, _, _ = run(home, ["--hae"])
    if rc != 0 or err or b"Tietokannasta" not in out:
        problems.append("the later run: status %d, %r" % (rc, err[:100]))
    if os.listdir(home.run_dir):
        problems.append("the killed run's copy is still there: %r" % os.listdir(home.run_dir))
    if os.path.exists(dead):
        problems.append("a dead run's copy in TMPDIR is still there")
    if sorted(os.listdir(home.tmp)) != sorted(keep):
        problems.append("TMPDIR holds %r, wanted %r" % (sorted(os.listdir(home.tmp)), sorted(keep)))
    for name in keep:
        p = os.path.join(home.tmp, name)
        if os.path.islink(p):
            os.remove(p)
        else:
            os.rmdir(p)
    return problems


def main():
    global CVCAL
    CVCAL = sys.argv[1]
    failures = 0
    print("%-44s %8s %10s  %s" % ("case", "time s", "peak MiB", "outcome"))

    def report(name, problems, took, peak, word_took):
        nonlocal failures
        print("%-44s %8.3f %10.1f  %s (word %.3f s)" % (
            name, took, peak, "ok" if not problems else "FAIL " + "; ".join(problems),
            word_took), flush=True)
        failures += bool(problems)

    with tempfile.TemporaryDirectory(prefix="cvcal-hostile-sources-") as root:
        home = Home(root)
        problems, took, peak, word_took, _ = check_run(home, ALL)
        report("(all sources sound)", problems, took, peak, word_took)
    for name, how in file_cases():
        with tempfile.TemporaryDirectory(prefix="cvcal-hostile-sources-") as root:
            home = Home(root)
            wanted = replace(home, name, how)
            problems, took, peak, word_took, _ = check_run(home, wanted)
            report("%s: %s" % (name, how.__name__), problems, took, peak, word_took)
    for name, make, wanted, forbidden in STORES:
        with tempfile.TemporaryDirectory(prefix="cvcal-hostile-sources-") as root:
            home = Home(root)
            make(home.store)
            problems, took, peak, word_took, titles = check_run(
                home, (ALL - {"Tietokannasta"}) | (wanted & ALL), forbidden, online_ok=False)
            for w in wanted - ALL:
                if w not in titles:
                    problems.append("%r is missing" % w)
            report("store: " + name, problems, took, peak, word_took)
    with tempfile.TemporaryDirectory(prefix="cvcal-hostile-sources-") as root:
        problems = leftovers_of_killed_runs(Home(root))
        report("leftovers of a killed run", problems, 0, 0, 0)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
