// cvcal over Thunderbird's stores: sound ones listed, unreadable ones skipped while the other
// sources still answer, the permission words, and a profile that the real Thunderbird made.

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/store/thunderbird/store_reader.h"
#include "tests/calendar/files_and_times.h"
#include "tests/calendar/thunderbird_profiles.h"
#include "tests/calendar/thunderbird_stores.h"
#include "tests/e2e/calendar/eds_home.h"
#include "tests/e2e/calendar/home.h"

namespace cv::cal::test {
namespace {

// A home of its own per test, with a Thunderbird profile in use whose store the test makes.
class ThunderbirdHome : public Home {
  protected:
    // A profile in use with one enabled local calendar, whose store is given.
    fs::path addProfile() {
        const fs::path root = home / ".thunderbird";
        spit(root / "profiles.ini",
             "[Profile0]\nName=default-default\nIsRelative=1\nPath=p.default-default\n"
             "[InstallFDC34C9F024745EB]\nDefault=p.default-default\nLocked=1\n");
        spit(root / "p.default-default/prefs.js",
             "user_pref(\"calendar.registry.cal1.type\", \"storage\");\n"
             "user_pref(\"calendar.registry.cal1.uri\", \"moz-storage-calendar://\");\n");
        return root / "p.default-default/calendar-data/local.sqlite";
    }

    // What the program lists for one event with no attendees and no meeting link.
    static std::string oneEvent(const std::string& title, long long start, long long end) {
        return "[{\"otsikko\":\"" + title + "\",\"alku\":\"" + isoTime(start) + "\",\"loppu\":\"" +
               isoTime(end) + "\",\"nimet\":[],\"osoitteet\":[],\"verkossa\":false}]";
    }

    // A store with the tables we read, one event in the window, and the given schema version.
    static void makeStore(const fs::path& path, int version, long long start) {
        makeThunderbirdStore(
            path, version,
            "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
            "event_start_tz, event_end_tz) VALUES ('cal1', 'x@example.com', 'Tietokannasta', 0, " +
                std::to_string(start * 1000000) + ", " + std::to_string((start + 1800) * 1000000) +
                ", 'UTC', 'UTC');");
    }
};

TEST_F(ThunderbirdHome, ASoundStoreOfAKnownVersionIsListedAndCounts) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    makeStore(addProfile(), 23, start);
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
    const auto r = cvcal({"--hae"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, oneEvent("Tietokannasta", start, start + 1800));
    EXPECT_EQ(r.err, "");
}

// A calendar that Thunderbird keeps in a local .ics file is that file; disabled or network ones
// without an offline copy are not read.
TEST_F(ThunderbirdHome, ACalendarInALocalFileIsListed) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    auto calendar = [&](const std::string& title) {
        return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + title + "\r\nSUMMARY:" + title +
               "\r\nDTSTART:" + icsTime(start) + "\r\nDTEND:" + icsTime(start + 900) +
               "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    spit(home / "Synced Calendars/työ.ics", calendar("Tiedostokalenteri"));
    spit(home / "off.ics", calendar("Pois"));
    const fs::path root = home / ".thunderbird";
    spit(root / "profiles.ini", "[Profile0]\nName=p\nIsRelative=1\nPath=p.default\nDefault=1\n");
    auto registry = [](const std::string& id, const std::string& key, const std::string& value) {
        return "user_pref(\"calendar.registry." + id + "." + key + "\", " + value + ");\n";
    };
    spit(root / "p.default/prefs.js",
         registry("f1", "type", "\"ics\"") +
             registry("f1", "uri",
                      "\"file://" + home.string() + "/Synced%20Calendars/ty%C3%B6.ics\"") +
             registry("f2", "type", "\"ics\"") +
             registry("f2", "uri", "\"file://" + (home / "off.ics").string() + "\"") +
             registry("f2", "disabled", "true") + registry("f3", "type", "\"ics\"") +
             registry("f3", "uri", "\"https://example.com/feed.ics\""));
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
    const auto r = cvcal({"--hae"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, oneEvent("Tiedostokalenteri", start, start + 900));
}

// A TMPDIR that cannot take the private copy falls back to /tmp instead of losing the store.
TEST_F(ThunderbirdHome, AnUnusableTmpdirFallsBackToTmp) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    makeStore(addProfile(), 23, start);
    spit(home / "a-file", "");
    for (const fs::path& tmpdir : {home / "missing", home / "a-file"}) {
        SCOPED_TRACE(tmpdir.string());
        env["TMPDIR"] = tmpdir.string();
        const auto r = cvcal({"--hae"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, oneEvent("Tietokannasta", start, start + 1800));
    }
}

TEST_F(ThunderbirdHome, UnreadableStoresAreSkippedAndTheOtherSourcesStillAnswer) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"unknown schema version", [&](const fs::path& p) { makeStore(p, 24, start); }},
        {"older schema version", [&](const fs::path& p) { makeStore(p, 21, start); }},
        {"not a database", [](const fs::path& p) { spit(p, std::string(70000, 'x')); }},
        {"damaged pages",
         [&](const fs::path& p) {
             makeStore(p, 23, start);
             std::string bytes = slurp(p);
             for (std::size_t i = bytes.size() / 4; i < bytes.size(); ++i) bytes[i] = '\xa5';
             spit(p, bytes);
         }},
        {"empty file", [](const fs::path& p) { spit(p, ""); }},
        {"no schema table",
         [](const fs::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE t (x);", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    // The program's private copies go here, and must be gone when it ends.
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    env["TMPDIR"] = tmp.string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".thunderbird");
        const fs::path store = addProfile();
        fs::create_directories(store.parent_path());
        c.make(store);
        addEvent("file-event", "Tiedostosta", start, start + 600);
        const auto before = snapshot(home / ".thunderbird");
        const auto r = cvcal({"--hae"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, oneEvent("Tiedostosta", start, start + 600));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(before == snapshot(home / ".thunderbird"));
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(
            thunderbird::readStore(store, {"cal1"}, start - 3600, start + 3600).has_value());
    }
}

TEST_F(ThunderbirdHome, PermissionWordsCountThunderbirdAsASource) {
    const fs::path store = addProfile();
    // Only disabled calendars, or only an uncached network calendar: no source.
    spit(home / ".thunderbird/p.default-default/prefs.js",
         "user_pref(\"calendar.registry.cal1.type\", \"storage\");\n"
         "user_pref(\"calendar.registry.cal1.uri\", \"moz-storage-calendar://\");\n"
         "user_pref(\"calendar.registry.cal1.disabled\", true);\n"
         "user_pref(\"calendar.registry.cal2.type\", \"caldav\");\n"
         "user_pref(\"calendar.registry.cal2.uri\", \"https://dav.example.com/\");\n");
    makeStore(store, 23, nowSeconds());
    spit(store.parent_path() / "cache.sqlite", "");
    EXPECT_EQ(cvcal({}).out, "kysymatta\n");
    addProfile();
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
    if (geteuid() == 0) {
        runAs = 65534;  // root reads anything; an unprivileged user cannot
        fs::permissions(home, fs::perms::all, fs::perm_options::add);
        fs::permissions(store, fs::perms::none);
        env["HOME"] = home.string();
    } else {
        fs::permissions(store, fs::perms::none);
    }
    EXPECT_EQ(cvcal({}).out, "estetty\n");
}

// The shipped program over a profile made by Thunderbird: the weekly series goes on, so a week
// from now holds one of its Mondays.
// A calendar unticked in Thunderbird's calendar list is hidden from all its views: not listed.
TEST_F(ThunderbirdHome, AnUntickedCalendarIsNotListed) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    const fs::path store = addProfile();
    makeStore(store, 23, start);
    addEvent("vdir", "Tiedostosta", start + 3600, start + 4200);
    EXPECT_NE(cvcal({"--hae"}).out.find("Tietokannasta"), std::string::npos);
    std::ofstream(store.parent_path().parent_path() / "prefs.js", std::ios::app)
        << "user_pref(\"calendar.registry.cal1.calendar-main-in-composite\", false);\n";
    const auto r = cvcal({"--hae"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, oneEvent("Tiedostosta", start + 3600, start + 4200));
}

// A host ends a fetch it no longer wants with SIGTERM. The private copy of the user's store
// must go with the process, whether the signal finds it being copied, opened or read.
TEST_F(ThunderbirdHome, NoCopyOfTheStoreOutlivesASigterm) {
    const long long start = nowSeconds() / 60 * 60 + 3600;
    // Large enough (about 20 MB) that the copy and its check take a while.
    makeThunderbirdStore(
        addProfile(), 23,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
        "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
        "event_start_tz, event_end_tz) SELECT 'cal1', 'e' || i || '@example.com', "
        "'Vanha palaveri numero ' || i, 0, (1000000 + i) * 1000000, (1000000 + i + 60) * "
        "1000000, 'UTC', 'UTC' FROM n; INSERT INTO cal_events (cal_id, id, title, flags, "
        "event_start, event_end, event_start_tz, event_end_tz) VALUES ('cal1', 'x@example.com', "
        "'Tietokannasta', 0, " +
            std::to_string(start * 1000000) + ", " + std::to_string((start + 1800) * 1000000) +
            ", 'UTC', 'UTC');");
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    env["TMPDIR"] = tmp.string();
    cv::test::ProcessOptions options;
    options.env.assign(env.begin(), env.end());
    options.inheritEnvironment = false;
    options.out = cv::test::Redirect::pipe();
    bool caught = false;
    for (const int delayMs : {0, 1, 3, 10, 30, 60}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delayMs) + " ms after the copy's folder came");
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, tmp.c_str(), IN_CREATE), 0);
        cv::test::Process child({CVCAL_BIN, "--hae"}, options);
        pollfd ready{watch, POLLIN, 0};
        const bool made = poll(&ready, 1, 20000) == 1;
        close(watch);
        ASSERT_TRUE(made) << "no copy was made";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        child.signal(SIGTERM);
        const cv::test::Exit e = child.finish();
        // Still copying or reading: ended by the signal itself, as without the copy.
        if (!e.exited) {
            EXPECT_EQ(e.signal, SIGTERM);
            caught = true;
        }
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::begin(fs::directory_iterator(tmp))->path();
        fs::remove_all(tmp);
        fs::create_directories(tmp);
    }
    EXPECT_TRUE(caught) << "every run ended before its signal";
}

// An invitation for year 3001 with a daily rule and a meeting link, imported by the real
// Thunderbird: it shows in Thunderbird in year 3001 only, and is not listed now.
TEST_F(ThunderbirdHome, AnInvitationOfYear3001IsNotListedNow) {
    const Made m{"far-future", fs::path(CV_TB_PROFILES) / "far-future"};
    SKIP_WITHOUT_THUNDERBIRD(m);
    fs::copy(m.out / "home/.thunderbird", home / ".thunderbird",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto r = cvcal({"--hae", "72"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("{\"otsikko\":\"Oikea kokous\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Vale kokous"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"verkossa\":true"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(ThunderbirdHome, TheShippedProgramListsThunderbirdsMeetings) {
    const Made m = madeProfiles()[0];
    SKIP_WITHOUT_THUNDERBIRD(m);
    fs::copy(m.out / "home/.thunderbird", home / ".thunderbird",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto r = cvcal({"--hae", "168"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("{\"otsikko\":\"Viikkopalaveri\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"verkossa\":true"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// One untitled daily meeting, imported by the real Thunderbird (which keeps its empty title as
// none) and held by the desktop service's local calendar too (an empty title): each instance
// is listed once, with the empty title of the copy that has one, whether the service answers
// or, without a bus, the calendar's file.
TEST_F(EdsHome, AnUntitledMeetingInThunderbirdAndTheServiceIsListedOnce) {
    const Made m{"untitled", fs::path(CV_TB_PROFILES) / "untitled"};
    SKIP_WITHOUT_THUNDERBIRD(m);
    fs::copy(m.out / "home/.thunderbird", home / ".thunderbird",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Daily at 10:00Z for half an hour; the window is 12 h back and 24 h ahead.
    const long long now = nowSeconds();
    auto listing = [&](const std::string& title) {
        std::string out = "[";
        for (long long day = (now - 12 * 3600) / 86400 - 1; day <= (now + 24 * 3600) / 86400;
             ++day) {
            const long long t = day * 86400 + 10 * 3600;
            if (t + 1800 <= now - 12 * 3600 || t >= now + 24 * 3600) continue;
            if (out.size() > 1) out += ",";
            out += "{\"otsikko\":\"" + title + "\",\"alku\":\"" + isoTime(t) + "\",\"loppu\":\"" +
                   isoTime(t + 1800) +
                   "\",\"nimet\":[\"Anna Virtanen\"],\"osoitteet\":[\"anna@example.com\"],"
                   "\"verkossa\":false}";
        }
        return out + "]";
    };
    EXPECT_EQ(cvcal({"--hae", "24"}).out, listing("Palaveri")) << "Thunderbird alone";
    spit(localCalendar(),
         slurp(fs::path(CV_CAL_FIXTURES).parent_path() / "thunderbird/untitled.ics"));
    EXPECT_EQ(cvcal({"--hae", "24"}).out, listing("")) << "without a bus";
    startBus();
    for (const char* run : {"cold", "warm"}) {
        const Outcome r = cvcal({"--hae", "24"});
        EXPECT_EQ(r.status, 0) << run;
        EXPECT_EQ(r.err, "") << run;
        EXPECT_EQ(r.out, listing("")) << run;
    }
}

}  // namespace
}  // namespace cv::cal::test
