// cvcal on the desktop's calendar service: a private bus and Evolution Data Server per test,
// Evolution's local calendar and a CalDAV calendar on a real server at once, and every way
// the service can be missing or stuck while the files still answer.

#include "tests/e2e/calendar/eds_home.h"

namespace {

using namespace cv::cal::test;

const char* const berlinZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//cv tests//EN\r\n" +
           std::string(berlinZone) + body + "END:VCALENDAR\r\n";
}

std::string event(const std::string& uid, const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" + lines +
           "END:VEVENT\r\n";
}

// Wall-clock time in Berlin as an instant, and back.
long long berlin(int year, int month, int day, int hour, int minute) {
    const std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::tm tm = wallTime(year, month, day, hour, minute);
    tm.tm_isdst = -1;
    const long long t = mktime(&tm);
    setenv("TZ", old.c_str(), 1);
    tzset();
    return t;
}

std::tm wallClock(long long t, const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    unsetenv("TZ");
    tzset();
    return tm;
}

// A floating time as the program reads it: in its TZ, Europe/Helsinki.
std::string floatingText(long long t) {
    const std::tm tm = wallClock(t, "Europe/Helsinki");
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
    return text;
}

std::tm berlinDay(long long t) {
    return wallClock(t, "Europe/Berlin");
}

std::string berlinText(long long t) {
    const std::tm tm = berlinDay(t);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
    return text;
}

// Noon of the first day, at least 16 days from now, on which Berlin's offset changes. Noon, not
// the time of day of now: an hour before midnight would be past it once the offset changed.
long long nextBerlinChange() {
    const auto noonAfter = [](long long t, int days) {
        const std::tm d = berlinDay(t);
        return berlin(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday + days, 12, 0);
    };
    long long noon = noonAfter(nowSeconds(), 16);
    for (int i = 0; i < 400; ++i) {
        const long long next = noonAfter(noon, 1);
        if (berlinDay(noon).tm_gmtoff != berlinDay(next).tm_gmtoff) return next;
        noon = next;
    }
    return noon;
}

struct Record {
    std::string title;
    long long start, end;
    std::string names, addresses;  // JSON array texts
    bool online;
};

std::string json(std::vector<Record> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.start < b.start; });
    std::string out = "[";
    for (const Record& r : records) {
        if (out.size() > 1) out += ",";
        out += "{\"otsikko\":\"" + r.title + "\",\"alku\":\"" + isoTime(r.start) +
               "\",\"loppu\":\"" + isoTime(r.end) + "\",\"nimet\":" + r.names +
               ",\"osoitteet\":" + r.addresses + ",\"verkossa\":" + (r.online ? "true" : "false") +
               "}";
    }
    return out + "]";
}

// A weekly meeting in Berlin over five weeks around a change of its offset: the second week
// excluded, the fourth moved by three hours under a new title.
struct Weekly {
    std::string uid, title, moved;
    int hour;
    std::string extra;  // more lines of the master
    std::string text;
    std::vector<Record> expected;

    Weekly(std::string uid_, std::string title_, std::string moved_, int hour_, std::string extra_,
           const Record& fields, long long change)
        : uid(std::move(uid_)),
          title(std::move(title_)),
          moved(std::move(moved_)),
          hour(hour_),
          extra(std::move(extra_)) {
        std::vector<long long> starts;
        for (int k = 0; k < 5; ++k) {
            const std::tm d = berlinDay(change + (k - 2) * 7LL * 86400);
            starts.push_back(berlin(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, hour, 0));
        }
        const std::string master =
            "SUMMARY:" + title + "\r\nDTSTART;TZID=Europe/Berlin:" + berlinText(starts[0]) +
            "\r\nDTEND;TZID=Europe/Berlin:" + berlinText(starts[0] + 3600) +
            "\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\nEXDATE;TZID=Europe/Berlin:" + berlinText(starts[1]) +
            "\r\n" + extra;
        const std::string override_ =
            "SUMMARY:" + moved + "\r\nRECURRENCE-ID;TZID=Europe/Berlin:" + berlinText(starts[3]) +
            "\r\nDTSTART;TZID=Europe/Berlin:" + berlinText(starts[3] + 3 * 3600) +
            "\r\nDTEND;TZID=Europe/Berlin:" + berlinText(starts[3] + 4 * 3600) + "\r\n" + extra;
        text = event(uid, master) + event(uid, override_);
        for (const int k : {0, 2, 4}) {
            Record r = fields;
            r.title = title;
            r.start = starts[k];
            r.end = starts[k] + 3600;
            expected.push_back(r);
        }
        Record r = fields;
        r.title = moved;
        r.start = starts[3] + 3 * 3600;
        r.end = starts[3] + 4 * 3600;
        expected.push_back(r);
    }
};

TEST_F(EdsHome, LocalAndCaldavCalendarsAtOnce) {
    const long long change = nextBerlinChange();
    const long long soon = nowSeconds() / 60 * 60 + 3 * 3600;
    const std::string tomorrow = stamp(nowSeconds() + 86400, "%Y%m%d");
    const std::string dayAfter = stamp(nowSeconds() + 2 * 86400, "%Y%m%d");

    const Weekly local(
        "weekly-local", "Weekly sync", "Moved sync", 10,
        "ATTENDEE;CN=\"Doe, Jane\":mailto:jane.doe@example.com\r\n"
        "ATTENDEE;CN=bob@example.com:mailto:Bob%20B@Example.com\r\n"
        "DESCRIPTION:Join https://teams.microsoft.com/l/meetup-join/1\r\n",
        {"", 0, 0, R"(["Doe, Jane"])", R"(["jane.doe@example.com","Bob%20B@Example.com"])", true},
        change);
    const Weekly remote("weekly-remote", "Remote weekly", "Remote moved", 15,
                        "LOCATION:HTTPS://ZOOM.US/J/42\r\n"
                        "ATTENDEE;CN=Ann:tel:+358401234567\r\n",
                        {"", 0, 0, R"(["Ann"])", "[]", true}, change);
    const std::string allDay = "DTSTART;VALUE=DATE:" + tomorrow +
                               "\r\nDTEND;VALUE=DATE:" + dayAfter + "\r\nSUMMARY:Holiday\r\n";
    // The same invitation in both calendars.
    const std::string shared = "SUMMARY:A/B review\r\nDTSTART:" + icsTime(soon) +
                               "\r\nDTEND:" + icsTime(soon + 1800) +
                               "\r\nURL:https://meet.google.com/abc-defg-hij\r\n";
    const std::string untitled =
        "DTSTART:" + icsTime(soon + 7200) + "\r\nDTEND:" + icsTime(soon + 9000) + "\r\n";
    auto floating = [&](const std::string& title, long long at) {
        return "SUMMARY:" + title + "\r\nDTSTART:" + floatingText(at) +
               "\r\nDTEND:" + floatingText(at + 600) + "\r\n";
    };

    spit(localCalendar(),
         calendar(local.text + event("holiday-local", allDay) + event("shared", shared) +
                  event("untitled", untitled) +
                  event("floating-local", floating("Local floating", soon + 600))));
    CaldavServer server(home / "caldav");
    server.put("weekly-remote", calendar(remote.text));
    server.put("holiday-remote", calendar(event("holiday-remote", allDay)));
    server.put("shared", calendar(event("shared", shared)));
    server.put("floating-remote",
               calendar(event("floating-remote", floating("Remote floating", soon + 1200))));
    addCaldavSource(server.port);
    startBus();

    std::vector<Record> expected = local.expected;
    expected.insert(expected.end(), remote.expected.begin(), remote.expected.end());
    expected.push_back({"A\\/B review", soon, soon + 1800, "[]", "[]", true});
    expected.push_back({"Palaveri", soon + 7200, soon + 9000, "[]", "[]", false});
    expected.push_back({"Local floating", soon + 600, soon + 1200, "[]", "[]", false});
    expected.push_back({"Remote floating", soon + 1200, soon + 1800, "[]", "[]", false});
    long long last = 0;
    for (const Record& r : expected) last = std::max(last, r.end);
    const std::string hours = std::to_string((last - nowSeconds()) / 3600 + 24);

    // The first run starts the service and waits for the CalDAV calendar's first sync; the
    // second reads what the service keeps.
    for (const char* run : {"cold", "warm"}) {
        const Outcome r = cvcal({"--hae", hours});
        EXPECT_EQ(r.status, 0) << run;
        EXPECT_EQ(r.err, "") << run;
        EXPECT_EQ(r.out, json(expected)) << run;
    }
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
}

// Wall-clock time of an instant in a zone, as iCalendar text.
std::string zoneText(long long t, const char* zone) {
    const std::tm tm = wallClock(t, zone);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
    return text;
}

// TZIDs without a VTIMEZONE in the calendar (Outlook's Windows names, prefixed names) are
// resolved as the files resolve them, also in instances the service expands: the same
// calendar gives the same list with the service and without it.
TEST_F(EdsHome, ZonesWithoutVtimezoneReadAsInTheFiles) {
    const long long soon = nowSeconds() / 60 * 60 + 3 * 3600;
    struct Case {
        const char* title;
        const char* tzid;
        const char* zone;  // the zone the TZID names; nullptr: floating
        long long start;
        const char* rule;
    };
    const Case cases[] = {
        {"Pacific", "Pacific Standard Time", "America/Los_Angeles", soon, ""},
        {"Tokyo daily", "Tokyo Standard Time", "Asia/Tokyo", soon + 600,
         "RRULE:FREQ=DAILY;COUNT=2\r\n"},
        {"Prefixed", "/mozilla.org/20050126_1/America/New_York", "America/New_York", soon + 1200,
         ""},
        {"Olson", "Asia/Kolkata", "Asia/Kolkata", soon + 1800, ""},
        {"Unknown", "Nowhere/Special", nullptr, soon + 2400, ""},
    };
    std::string body;
    std::vector<Record> expected;
    for (const Case& c : cases) {
        const char* zone = c.zone ? c.zone : "Europe/Helsinki";
        body += event(c.title, std::string("SUMMARY:") + c.title + "\r\nDTSTART;TZID=" + c.tzid +
                                   ":" + zoneText(c.start, zone) + "\r\nDTEND;TZID=" + c.tzid +
                                   ":" + zoneText(c.start + 900, zone) + "\r\n" + c.rule);
        expected.push_back({c.title, c.start, c.start + 900, "[]", "[]", false});
        if (*c.rule)
            expected.push_back({c.title, c.start + 86400, c.start + 87300, "[]", "[]", false});
    }
    // The daily series' second instance moved by an hour, under a title of its own.
    const long long moved = soon + 600 + 86400;
    auto tokyo = [](long long t) { return zoneText(t, "Asia/Tokyo"); };
    body += event("Tokyo daily",
                  "SUMMARY:Tokyo moved\r\nRECURRENCE-ID;TZID=Tokyo Standard Time:" + tokyo(moved) +
                      "\r\nDTSTART;TZID=Tokyo Standard Time:" + tokyo(moved + 3600) +
                      "\r\nDTEND;TZID=Tokyo Standard Time:" + tokyo(moved + 4500) + "\r\n");
    for (Record& r : expected) {
        if (r.start == moved) r = {"Tokyo moved", moved + 3600, moved + 4500, "[]", "[]", false};
    }
    spit(localCalendar(), calendar(body));
    const std::string hours = std::to_string((soon - nowSeconds()) / 3600 + 30);

    const Outcome files = cvcal({"--hae", hours});
    EXPECT_EQ(files.out, json(expected));
    startBus();
    const Outcome service = cvcal({"--hae", hours});
    EXPECT_EQ(service.status, 0);
    EXPECT_EQ(service.err, "");
    EXPECT_EQ(service.out, json(expected));
}

// One series as the files list it, and through the service, from Evolution's local calendar
// and from a CalDAV calendar: rules, zones and exceptions are read by one expansion, so every
// source gives the same records.
struct Series {
    const char* name;
    const char* tz;    // the user's zone
    std::string text;  // the VEVENTs of one UID
    std::vector<Record> expected;
    long long hours;
};

Series farMovedOverride() {
    // A daily series from tomorrow 10:00Z; its second instance moved a month on.
    const long long first = nowSeconds() / 86400 * 86400 + 86400 + 10 * 3600;
    const std::string master = "SUMMARY:Daily\r\nDTSTART:" + icsTime(first) +
                               "\r\nDTEND:" + icsTime(first + 1800) +
                               "\r\nRRULE:FREQ=DAILY;COUNT=3\r\n";
    const std::string moved = "SUMMARY:Daily\r\nRECURRENCE-ID:" + icsTime(first + 86400) +
                              "\r\nDTSTART:" + icsTime(first + 31 * 86400) +
                              "\r\nDTEND:" + icsTime(first + 31 * 86400 + 1800) + "\r\n";
    return {"far moved override",
            "Europe/Helsinki",
            event("daily-moved", master) + event("daily-moved", moved),
            {{"Daily", first, first + 1800, "[]", "[]", false},
             {"Daily", first + 2 * 86400, first + 2 * 86400 + 1800, "[]", "[]", false}},
            100};
}

Series windowsZoneAcrossChange() {
    // Weekly at 10:00 in Berlin under Outlook's name for the zone, across a change of offset.
    const long long change = nextBerlinChange();
    std::vector<long long> starts;
    for (int k = 0; k < 3; ++k) {
        const std::tm d = berlinDay(change + (k - 1) * 7LL * 86400);
        starts.push_back(berlin(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, 10, 0));
    }
    const std::string master =
        "SUMMARY:Outlook weekly\r\nDTSTART;TZID=W. Europe Standard Time:" + berlinText(starts[0]) +
        "\r\nDTEND;TZID=W. Europe Standard Time:" + berlinText(starts[0] + 3600) +
        "\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n";
    Series s{"windows zone across a change",
             "Europe/Helsinki",
             event("outlook-weekly", master),
             {},
             (starts[2] - nowSeconds()) / 3600 + 24};
    for (const long long t : starts) {
        s.expected.push_back({"Outlook weekly", t, t + 3600, "[]", "[]", false});
    }
    return s;
}

Series unknownZoneForAUserInUtc() {
    // "Eastern Standard Time" without its VTIMEZONE, read by a user whose zone is UTC.
    const long long at = nowSeconds() / 3600 * 3600 + 5 * 3600;
    const std::string text =
        "SUMMARY:Eastern\r\nDTSTART;TZID=Eastern Standard Time:" +
        zoneText(at, "America/New_York") +
        "\r\nDTEND;TZID=Eastern Standard Time:" + zoneText(at + 1800, "America/New_York") + "\r\n";
    return {"unknown zone, user in UTC",
            "UTC",
            event("eastern", text),
            {{"Eastern", at, at + 1800, "[]", "[]", false}},
            24};
}

Series thisAndFuture() {
    // A daily series whose second instance and all later ones were moved by two hours and
    // renamed, with one override.
    const long long first = nowSeconds() / 86400 * 86400 + 86400 + 9 * 3600;
    const std::string master = "SUMMARY:Before\r\nDTSTART:" + icsTime(first) +
                               "\r\nDTEND:" + icsTime(first + 1800) +
                               "\r\nRRULE:FREQ=DAILY;COUNT=4\r\n";
    const std::string later =
        "SUMMARY:After\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:" + icsTime(first + 86400) +
        "\r\nDTSTART:" + icsTime(first + 86400 + 7200) +
        "\r\nDTEND:" + icsTime(first + 86400 + 9000) + "\r\n";
    Series s{"this and future",
             "Europe/Helsinki",
             event("this-and-future", master) + event("this-and-future", later),
             {{"Before", first, first + 1800, "[]", "[]", false}},
             130};
    for (int k = 1; k < 4; ++k) {
        const long long t = first + k * 86400 + 7200;
        s.expected.push_back({"After", t, t + 1800, "[]", "[]", false});
    }
    return s;
}

Series posixZoneString() {
    // A floating time for a user whose TZ is a POSIX rule (Helsinki's), not a zone's name.
    const long long at = nowSeconds() / 3600 * 3600 + 5 * 3600;
    const std::string text = "SUMMARY:Posix\r\nDTSTART:" + floatingText(at) +
                             "\r\nDTEND:" + floatingText(at + 1800) + "\r\n";
    return {"floating time, POSIX TZ",
            "EET-2EEST,M3.5.0/3,M10.5.0/4",
            event("posix", text),
            {{"Posix", at, at + 1800, "[]", "[]", false}},
            24};
}

Series untitled() {
    // An empty title stays empty; an override without one has the default title.
    const long long at = nowSeconds() / 3600 * 3600 + 5 * 3600;
    const std::string master = "SUMMARY:\r\nDTSTART:" + icsTime(at) +
                               "\r\nDTEND:" + icsTime(at + 1800) +
                               "\r\nRRULE:FREQ=DAILY;COUNT=2\r\n";
    const std::string moved = "RECURRENCE-ID:" + icsTime(at + 86400) +
                              "\r\nDTSTART:" + icsTime(at + 86400) +
                              "\r\nDTEND:" + icsTime(at + 86400 + 1800) + "\r\n";
    return {"empty and absent titles",
            "Europe/Helsinki",
            event("untitled", master) + event("untitled", moved),
            {{"", at, at + 1800, "[]", "[]", false},
             {"Palaveri", at + 86400, at + 86400 + 1800, "[]", "[]", false}},
            48};
}

enum class Place { localCalendar, caldav };

class OneExpansion : public EdsHome, public testing::WithParamInterface<std::tuple<int, Place>> {};

TEST_P(OneExpansion, TheServiceListsWhatTheFilesList) {
    const Series all[] = {farMovedOverride(), windowsZoneAcrossChange(), unknownZoneForAUserInUtc(),
                          thisAndFuture(),    posixZoneString(),         untitled()};
    const Series& series = all[std::get<0>(GetParam())];
    SCOPED_TRACE(series.name);
    env["TZ"] = series.tz;
    const std::string hours = std::to_string(series.hours);
    spit(localCalendar(), calendar(series.text));
    const Outcome files = cvcal({"--hae", hours});
    EXPECT_EQ(files.out, json(series.expected)) << "the files";

    std::unique_ptr<CaldavServer> server;
    if (std::get<1>(GetParam()) == Place::caldav) {
        fs::remove(localCalendar());
        server = std::make_unique<CaldavServer>(home / "caldav");
        server->put("series", calendar(series.text));
        addCaldavSource(server->port);
    }
    startBus();
    // Cold, then warm (a CalDAV calendar from the service's own copy after its first sync).
    for (const char* run : {"cold", "warm"}) {
        const Outcome r = cvcal({"--hae", hours});
        EXPECT_EQ(r.status, 0) << run;
        EXPECT_EQ(r.err, "") << run;
        EXPECT_EQ(r.out, json(series.expected)) << run;
    }
}

std::string seriesName(const testing::TestParamInfo<std::tuple<int, Place>>& info) {
    const char* const names[] = {"FarMovedOverride", "WindowsZone", "UnknownZoneUserInUtc",
                                 "ThisAndFuture",    "PosixTz",     "Untitled"};
    return std::string(names[std::get<0>(info.param)]) +
           (std::get<1>(info.param) == Place::caldav ? "Caldav" : "Local");
}

INSTANTIATE_TEST_SUITE_P(Series, OneExpansion,
                         testing::Combine(testing::Range(0, 6),
                                          testing::Values(Place::localCalendar, Place::caldav)),
                         seriesName);

// A local calendar's X-WR-TIMEZONE (here after its events, where the service finds it but the
// files still read it) places its floating times as in the files, also in a file the user
// chose for a calendar of the service. The service keeps no such property of an online
// calendar.
TEST_F(EdsHome, FloatingTimesOfALocalCalendarInItsXWrTimezone) {
    const long long at = nowSeconds() / 3600 * 3600 + 5 * 3600;
    auto floating = [&](const std::string& uid, const char* zone) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//cv tests//EN\r\n" +
               event(uid, "SUMMARY:" + uid + "\r\nDTSTART:" + zoneText(at, zone) +
                              "\r\nDTEND:" + zoneText(at + 1800, zone) + "\r\n") +
               "X-WR-TIMEZONE:" + zone + "\r\nEND:VCALENDAR\r\n";
    };
    spit(localCalendar(), floating("New York", "America/New_York"));
    const fs::path chosen = home / "Documents/tokyo.ics";
    spit(chosen, floating("Tokyo", "Asia/Tokyo"));
    spit(home / ".config/evolution/sources/chosen.source",
         "[Data Source]\nDisplayName=Chosen\nEnabled=true\nParent=local-stub\n\n[Calendar]\n"
         "BackendName=local\nSelected=true\n\n[Local Backend]\nCustomFile=file://" +
             chosen.string() + "\n");
    const Record newYork{"New York", at, at + 1800, "[]", "[]", false};
    const Record tokyo{"Tokyo", at, at + 1800, "[]", "[]", false};
    EXPECT_EQ(cvcal({"--hae", "24"}).out, json({newYork})) << "the files";
    startBus();
    for (const char* run : {"cold", "warm"}) {
        const Outcome r = cvcal({"--hae", "24"});
        EXPECT_EQ(r.status, 0) << run;
        EXPECT_EQ(r.out, json({newYork, tokyo})) << run;
    }
}

// Only enabled and selected calendars are listed; the files of Evolution's local calendars
// are the service's to read, so a hidden or disabled one stays out, as in Evolution.
TEST_F(EdsHome, OnlyEnabledAndSelectedCalendars) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    auto one = [&](const std::string& title, long long offset) {
        return calendar(event(title, "SUMMARY:" + title + "\r\nDTSTART:" + icsTime(start + offset) +
                                         "\r\nDTEND:" + icsTime(start + offset + 600) + "\r\n"));
    };
    CaldavServer server(home / "caldav");
    server.put("shown", one("Shown remote", 0));
    for (const char* collection : {"unselected", "disabled"}) {
        server.addCollection(collection);
        server.put(collection, one(collection, 60), collection);
    }
    addCaldavSource(server.port);
    addCaldavSource(server.port, "unselected", true, false);
    addCaldavSource(server.port, "disabled", false, true);
    spit(localCalendar(), one("Shown local", 120));
    spit(addLocalSource("hidden-local", true, false), one("Hidden local", 180));
    spit(addLocalSource("disabled-local", false, true), one("Disabled local", 240));
    startBus();

    const Outcome r = cvcal({"--hae", "24"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, json({{"Shown remote", start, start + 600, "[]", "[]", false},
                           {"Shown local", start + 120, start + 720, "[]", "[]", false}}));
}

// An invitation with a runaway rule (one instance a second) in a calendar of the service: the
// service spends minutes on it and cannot be told to stop. The run ends at the bound, and the
// files read that local calendar instead, with their own bound on a series.
TEST_F(EdsHome, ARunawayRuleHoldsTheServiceNoLongerThanItsBound) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    spit(localCalendar(),
         calendar(event("meeting", "SUMMARY:Real meeting\r\nDTSTART:" + icsTime(start) +
                                       "\r\nDTEND:" + icsTime(start + 1800) + "\r\n") +
                  event("runaway", "SUMMARY:Spam\r\nDTSTART:" +
                                       icsTime(nowSeconds() / 86400 * 86400 - 30 * 86400) +
                                       "\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\n")));
    startBus();
    const auto began = std::chrono::steady_clock::now();
    const Outcome r = cvcal({"--hae", "24"});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"otsikko\":\"Real meeting\""), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A meeting with a property of 64 MB in Evolution's local calendar: the service fails to hand
// the calendar over. That failed read is no answer: the file is left to the files, which list
// the calendar's other meetings and that one too, without the property over their bound.
TEST_F(EdsHome, ACalendarTheServiceFailsToReadIsLeftToTheFiles) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    spit(localCalendar(),
         calendar(event("meeting", "SUMMARY:Real meeting\r\nDTSTART:" + icsTime(start) +
                                       "\r\nDTEND:" + icsTime(start + 1800) + "\r\n") +
                  event("huge", "SUMMARY:Huge notes\r\nDTSTART:" + icsTime(start + 3600) +
                                    "\r\nDTEND:" + icsTime(start + 5400) + "\r\nDESCRIPTION:" +
                                    std::string(std::size_t{64} << 20, 'x') + "\r\n")));
    startBus();
    const Outcome r = cvcal({"--hae", "24"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, json({{"Real meeting", start, start + 1800, "[]", "[]", false},
                           {"Huge notes", start + 3600, start + 5400, "[]", "[]", false}}));
    EXPECT_EQ(r.err, "");
}

// Short of descriptors, GLib ends the process it runs in. That is the service's child: the
// program lists the files all the same (Evolution's local calendar among them), and says so.
TEST_F(EdsHome, TheServiceRunningOutOfDescriptorsCostsOnlyItself) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    addEvent("vdir-meeting", "From the vdir", start, start + 1800);
    spit(localCalendar(),
         calendar(event("local-1", "SUMMARY:From Evolution\r\nDTSTART:" + icsTime(start + 3600) +
                                       "\r\nDTEND:" + icsTime(start + 5400) + "\r\n")));
    startBus();
    const std::string expected =
        json({{"From the vdir", start, start + 1800, "[]", "[]", false},
              {"From Evolution", start + 3600, start + 5400, "[]", "[]", false}});
    for (const int limit : {7, 9, 12, 16, 24}) {
        SCOPED_TRACE(limit);
        const std::string nofile = "--nofile=" + std::to_string(limit);
        const Outcome listed = run("/usr/bin/prlimit", {nofile, CVCAL_BIN, "--hae", "24"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out, expected);
        const Outcome word = run("/usr/bin/prlimit", {nofile, CVCAL_BIN});
        EXPECT_EQ(word.status, 0);
        EXPECT_EQ(word.out, "kaytossa\n");
    }
}

// Without the service, or with a service that cannot help, the files answer alone: the
// same list, the same words, nothing on standard error, and within the service's bound.
enum class Trouble {
    noBus,
    noBusButDisplay,
    deadBusSocket,
    deadBusAddress,
    busWithoutService,
    frozenBus,
    corruptLocalCalendar,
    silentCaldavServer,
    stalledCaldavAfterSync,
    stoppedCaldavServer,
    stoppedRegistry
};

class ServiceTrouble : public EdsHome, public testing::WithParamInterface<Trouble> {};

TEST_P(ServiceTrouble, FilesStillAnswer) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    addEvent("vdir-meeting", "From the vdir", start, start + 1800);
    const std::string localEvent =
        event("local-1", "SUMMARY:From Evolution\r\nDTSTART:" + icsTime(start + 3600) +
                             "\r\nDTEND:" + icsTime(start + 5400) + "\r\n");
    std::vector<Record> expected{{"From the vdir", start, start + 1800, "[]", "[]", false}};
    SilentServer silent;
    std::unique_ptr<CaldavServer> caldav;
    std::unique_ptr<SilentServer> stalled;
    pid_t registry = -1;
    switch (GetParam()) {
        case Trouble::noBus:
        case Trouble::noBusButDisplay:
        case Trouble::deadBusSocket:
        case Trouble::deadBusAddress:
        case Trouble::busWithoutService:
        case Trouble::frozenBus:
            // Evolution's local calendar is then read from its file.
            spit(localCalendar(), calendar(localEvent));
            expected.push_back({"From Evolution", start + 3600, start + 5400, "[]", "[]", false});
            break;
        case Trouble::corruptLocalCalendar:
            spit(localCalendar(), "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n\x01\xff garbage");
            break;
        case Trouble::silentCaldavServer:
            spit(localCalendar(), calendar(localEvent));
            expected.push_back({"From Evolution", start + 3600, start + 5400, "[]", "[]", false});
            addCaldavSource(silent.port);
            break;
        case Trouble::stalledCaldavAfterSync:
        case Trouble::stoppedCaldavServer:
            // Synchronised once, so the service holds a copy; then the server takes connections
            // and never answers (libecal's query does not heed a cancel: 90 s in the library).
            // The calendar is read from the service's copy.
            spit(localCalendar(), calendar(localEvent));
            expected.push_back({"From CalDAV", start + 600, start + 900, "[]", "[]", false});
            // The copy keeps an empty title as libical's note of it.
            expected.push_back({"", start + 1200, start + 1500, "[]", "[]", false});
            expected.push_back({"From Evolution", start + 3600, start + 5400, "[]", "[]", false});
            caldav = std::make_unique<CaldavServer>(home / "caldav");
            caldav->put("remote",
                        calendar(event("remote-1",
                                       "SUMMARY:From CalDAV\r\nDTSTART:" + icsTime(start + 600) +
                                           "\r\nDTEND:" + icsTime(start + 900) + "\r\n")));
            caldav->put(
                "remote-untitled",
                calendar(event("remote-2", "SUMMARY:\r\nDTSTART:" + icsTime(start + 1200) +
                                               "\r\nDTEND:" + icsTime(start + 1500) + "\r\n")));
            addCaldavSource(caldav->port);
            break;
        case Trouble::stoppedRegistry:
            // The service's registry stops while it holds its bus name (GDBus waits 25 s).
            spit(localCalendar(), calendar(localEvent));
            expected.push_back({"From Evolution", start + 3600, start + 5400, "[]", "[]", false});
            break;
    }
    switch (GetParam()) {
        case Trouble::noBus:
            break;
        case Trouble::noBusButDisplay:
            env["DISPLAY"] = ":97";  // no X server there: GLib must not try to launch a bus
            break;
        case Trouble::deadBusSocket:
            deadSocket(home / "run/bus");
            break;
        case Trouble::deadBusAddress:
            deadSocket(home / "run/dead");
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "run/dead").string();
            break;
        case Trouble::busWithoutService:
            startBus(false);
            break;
        case Trouble::frozenBus:
            // Takes connections into its backlog and never answers them.
            startBus(false);
            ASSERT_EQ(kill(busPid, SIGSTOP), 0);
            break;
        case Trouble::corruptLocalCalendar:
        case Trouble::silentCaldavServer:
            startBus();
            break;
        case Trouble::stalledCaldavAfterSync: {
            startBus();
            ASSERT_NE(cvcal({"--hae", "24"}).out.find("From CalDAV"), std::string::npos);
            const int port = caldav->port;
            caldav.reset();
            stalled = std::make_unique<SilentServer>(port);
            break;
        }
        case Trouble::stoppedCaldavServer:
            startBus();
            ASSERT_NE(cvcal({"--hae", "24"}).out.find("From CalDAV"), std::string::npos);
            caldav->freeze();
            break;
        case Trouble::stoppedRegistry:
            startBus();
            ASSERT_NE(cvcal({"--hae", "24"}).out.find("From Evolution"), std::string::npos);
            registry = markedProcess("evolution-sourc");
            ASSERT_GT(registry, 0);
            ASSERT_EQ(kill(registry, SIGSTOP), 0);
            break;
    }

    const auto began = std::chrono::steady_clock::now();
    const Outcome r = cvcal({"--hae", "24"});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, json(expected));
    // Not a speed figure: the run must end by the service's bound (8 s) instead of hanging.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
    if (registry > 0) kill(registry, SIGCONT);
}

std::string troubleName(const testing::TestParamInfo<Trouble>& info) {
    const char* const names[] = {"NoBus",
                                 "NoBusButDisplay",
                                 "DeadBusSocket",
                                 "DeadBusAddress",
                                 "BusWithoutService",
                                 "FrozenBus",
                                 "CorruptLocalCalendar",
                                 "SilentCaldavServer",
                                 "StalledCaldavAfterSync",
                                 "StoppedCaldavServer",
                                 "StoppedRegistry"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServiceTrouble,
                         testing::Values(Trouble::noBus, Trouble::noBusButDisplay,
                                         Trouble::deadBusSocket, Trouble::deadBusAddress,
                                         Trouble::busWithoutService, Trouble::frozenBus,
                                         Trouble::corruptLocalCalendar, Trouble::silentCaldavServer,
                                         Trouble::stalledCaldavAfterSync,
                                         Trouble::stoppedCaldavServer, Trouble::stoppedRegistry),
                         troubleName);

}  // namespace
