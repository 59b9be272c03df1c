// Thunderbird's calendars, read from profiles that the real Thunderbird made (the fixtures of
// thunderbird/make_profiles.py), and from damaged or unknown stores made here.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/store/ics/bounds.h"
#include "calendar/store/thunderbird/prefs.h"
#include "calendar/store/thunderbird/private_copy.h"
#include "calendar/store/thunderbird/profiles.h"
#include "calendar/store/thunderbird/store_reader.h"
#include "calendar/store/thunderbird/thunderbird_store.h"
#include "tests/calendar/files_and_times.h"
#include "tests/calendar/thunderbird_profiles.h"
#include "tests/calendar/thunderbird_stores.h"
#include "tests/support/process.h"

namespace cv::cal::test {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. tzset makes the C library take up a changed TZ at once; for other variables it
    // changes nothing.
    ScopedEnv(const char* name, const std::string& value) : name(name) {
        if (const char* old = std::getenv(name)) before = old;
        setenv(name, value.c_str(), 1);
        tzset();
    }
    // Puts back the former value, or removes the variable if there was none. Two guards in one
    // scope are undone in reverse order of their declaration.
    ~ScopedEnv() {
        if (before) {
            setenv(name, before->c_str(), 1);
        } else {
            unsetenv(name);
        }
        tzset();
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name;
    // Empty when the variable was not set at all, which differs from being set to an empty string:
    // the first is undone with unsetenv, the second with setenv.
    std::optional<std::string> before;
};

std::string line(const Event& e) {
    std::string text = e.title.value_or("<none>") + " " + isoTime(e.startDate.value_or(0)) + " " +
                       isoTime(e.endDate.value_or(0));
    if (e.isAllDay) text += " all-day";
    return text;
}

// Sorting makes the comparison independent of the order in which the reader returns events, so
// lists compared with this must be sorted too. Duplicates stay, so an event listed twice fails the
// comparison.
std::vector<std::string> lines(std::vector<Event> events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(line(e));
    std::sort(out.begin(), out.end());
    return out;
}

// ---- profiles.ini, installs.ini and prefs.js, as Thunderbird writes them

TEST(ThunderbirdProfiles, TheProfileInUseIsTheInstallationsDefault) {
    // An empty text for either ini file means that the file is not written at all.
    struct Case {
        const char* name;
        std::string profilesIni;
        std::string installsIni;
        std::vector<std::string> expected;
    };
    // Only this profile carries Default=1. The other has no mark of its own, so when it is chosen
    // the cause is an install section or its being the only one.
    const std::string legacy =
        "[Profile1]\nName=default\nIsRelative=1\nPath=old.default\nDefault=1\n";
    const std::string inUse =
        "[Profile0]\nName=default-default\nIsRelative=1\nPath=new.default-default\n";
    // With two installations the result follows the install sections, not the profile sections:
    // the new profile is described first in that case, yet old.default comes first because
    // InstallA names it.
    const std::vector<Case> cases = {
        {"install section before Default=1",
         legacy + "[InstallFDC34C9F024745EB]\nDefault=new.default-default\nLocked=1\n" + inUse,
         "",
         {"new.default-default"}},
        {"installs.ini when profiles.ini has no install section",
         legacy + inUse,
         "[FDC34C9F024745EB]\nDefault=new.default-default\nLocked=1\n",
         {"new.default-default"}},
        {"Default=1 when no installation names one", legacy + inUse, "", {"old.default"}},
        {"the only profile", inUse, "", {"new.default-default"}},
        {"a byte order mark before the first section",
         "\xEF\xBB\xBF" + legacy,
         "",
         {"old.default"}},
        {"an installation naming a missing folder falls back",
         legacy + "[InstallAB]\nDefault=gone.default\n",
         "",
         {"old.default"}},
        {"two installations, each its own",
         inUse + legacy + "[InstallA]\nDefault=old.default\n" +
             "[InstallB]\nDefault=new.default-default\n",
         "",
         {"old.default", "new.default-default"}},
        {"no profiles.ini", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp writes the folder's name over the X's, so the pattern must be a writable array
        // and not a pointer to a literal. Each case gets a folder of its own.
        char pattern[] = "/tmp/cvcal-tb-ini-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path root = pattern;
        // Both folders exist in each case, so gone.default is the one name that leads nowhere.
        fs::create_directories(root / "old.default");
        fs::create_directories(root / "new.default-default");
        if (!c.profilesIni.empty()) spit(root / "profiles.ini", c.profilesIni);
        if (!c.installsIni.empty()) spit(root / "installs.ini", c.installsIni);
        std::vector<std::string> got;
        for (const fs::path& p : thunderbird::profilesInUse(root)) {
            // Made relative to the root, since the temporary folder's name differs from run to
            // run.
            got.push_back(p.lexically_relative(root).string());
        }
        EXPECT_EQ(got, c.expected);
        fs::remove_all(root);
    }
}

// With IsRelative=0 the Path is taken as it stands, even when it lies outside the folder that
// holds profiles.ini.
TEST(ThunderbirdProfiles, AbsolutePathsAndThePackagedLocations) {
    char pattern[] = "/tmp/cvcal-tb-abs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    const fs::path elsewhere = home / "elsewhere/p";
    fs::create_directories(elsewhere);
    const fs::path flatpak = home / ".var/app/org.mozilla.Thunderbird/.thunderbird";
    fs::create_directories(flatpak);
    spit(flatpak / "profiles.ini",
         "[Profile0]\nName=x\nIsRelative=0\nPath=" + elsewhere.string() + "\nDefault=1\n");
    // The roots are built from HOME, so it must be set before profileRoots is called.
    const ScopedEnv env("HOME", home.string());
    const auto roots = thunderbird::profileRoots();
    // All four places are returned in a fixed order although only the Flatpak one was created
    // here: a root is a place to look in, not a promise that it exists.
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0], home / ".thunderbird");
    EXPECT_EQ(roots[1], home / "snap/thunderbird/common/.thunderbird");
    EXPECT_EQ(roots[2], flatpak);
    EXPECT_EQ(roots[3], home / ".var/app/net.thunderbird.Thunderbird/.thunderbird");
    EXPECT_EQ(thunderbird::profilesInUse(flatpak), std::vector<fs::path>{elsewhere});
    fs::remove_all(home);
}

TEST(ThunderbirdPrefs, TheCalendarRegistry) {
    // One text mixes good and bad statements, to show that a bad one costs only itself. It has a
    // statement inside a comment, a value without quotes, two statements on one line, and entries
    // that lack a type or an address.
    const std::string prefs =
        "// Mozilla User Preferences\n"
        "/* a comment with user_pref(\"calendar.registry.zz.type\", \"storage\"); */\n"
        "user_pref(\"calendar.registry.a1.type\", \"storage\");\n"
        "user_pref(\"calendar.registry.a1.uri\", \"moz-storage-calendar://\");\n"
        "user_pref(\"calendar.registry.a1.name\", \"Ty\\u00f6 \\\"A\\\" \\\\ \\ud83d\\udcc5\");\n"
        "user_pref(\"calendar.registry.b2.type\", \"caldav\");\n"
        "user_pref(\"calendar.registry.b2.uri\", \"https://dav.example.com/cal/\");\n"
        "user_pref(\"calendar.registry.b2.cache.enabled\", true);\n"
        "user_pref(\"calendar.registry.b2.disabled\", false);\n"
        "user_pref(\"calendar.registry.b2.calendar-main-in-composite\", false);\n"
        "user_pref(\"calendar.registry.f6.calendar-main-in-composite\", true);\n"
        "user_pref(\"calendar.registry.c3.type\", \"ics\");\n"
        "user_pref(\"calendar.registry.c3.uri\", \"https://example.com/x.ics\");\n"
        "user_pref(\"calendar.registry.c3.disabled\", true);\n"
        "user_pref(\"calendar.registry.c3.refreshInterval\", \"30\");\n"
        "user_pref(\"calendar.registry.d4.name\", \"no type, no uri: not a calendar\");\n"
        "user_pref(\"calendar.registry.e5.type\", \"storage\");\n"
        "user_pref(\"calendar.registry.broken.type\", storage);\n"
        "user_pref(\"calendar.registry.f6.type\", \"storage\"); "
        "user_pref(\"calendar.registry.f6.uri\", "
        "\"moz-storage-calendar://\");\n"
        "user_pref(\"mail.ui.folderpane.version\", 7);\n"
        // Numbers out of range cost only their statements.
        "user_pref(\"mail.big\", 99999999999999999999);\n"
        "user_pref(\"mail.small\", -99999999999999999999);\n"
        "user_pref(\"calendar.registry.c3.refreshInterval\", +99999999999999999999);\n";
    const auto calendars = thunderbird::registeredCalendarsOf(prefs);
    // Left out are zz, which stands only in the comment, d4 without type and address, e5 without
    // an address, and broken, whose type is not a quoted string. A disabled calendar is still
    // returned here, with its flag set.
    ASSERT_EQ(calendars.size(), 4u);
    EXPECT_EQ(calendars[0].id, "a1");
    EXPECT_EQ(calendars[0].type, "storage");
    EXPECT_EQ(calendars[0].name, "Ty\xc3\xb6 \"A\" \\ \xf0\x9f\x93\x85");
    EXPECT_FALSE(calendars[0].disabled);
    EXPECT_TRUE(calendars[0].shown);  // not said: shown
    EXPECT_EQ(calendars[1].id, "b2");
    EXPECT_FALSE(calendars[1].shown);
    EXPECT_TRUE(calendars[1].cacheEnabled);
    EXPECT_FALSE(calendars[1].disabled);
    EXPECT_EQ(calendars[2].id, "c3");
    EXPECT_TRUE(calendars[2].disabled);
    EXPECT_FALSE(calendars[2].cacheEnabled);
    // The text mentions f6 before c3, in its composite setting, yet f6 comes last: the order is
    // not that of first mention.
    EXPECT_EQ(calendars[3].id, "f6");
    EXPECT_TRUE(calendars[3].shown);
}

// "disabled" as Thunderbird's providers write it: a boolean, or after server errors the string
// "true". One a provider marked auto-enabled is switched on again at Thunderbird's next start,
// and listed; one without (an ICS subscription that got a redirect) stays off.
TEST(ThunderbirdPrefs, SwitchedOffAsThunderbirdReadsIt) {
    // Here listed means that the id ends up among the calendars of a source, which takes both
    // being switched on and being shown. The lines of a case must use its own id, or they would
    // configure another calendar.
    struct Case {
        const char* id;
        const char* lines;
        bool listed;
    };
    // The provider's mark outweighs disabled whether either is a boolean or text: auto has the
    // text "true" for disabled and a boolean mark, auto-text the other way round. The case
    // hidden-text is enabled but not shown, and is left out for that reason.
    const Case cases[] = {
        {"plain", "", true},
        {"bool-on", "user_pref(\"calendar.registry.bool-on.disabled\", true);\n", false},
        {"bool-off", "user_pref(\"calendar.registry.bool-off.disabled\", false);\n", true},
        {"text-on", "user_pref(\"calendar.registry.text-on.disabled\", \"true\");\n", false},
        {"text-off", "user_pref(\"calendar.registry.text-off.disabled\", \"false\");\n", true},
        {"auto",
         "user_pref(\"calendar.registry.auto.disabled\", \"true\");\n"
         "user_pref(\"calendar.registry.auto.auto-enabled\", true);\n",
         true},
        {"auto-text",
         "user_pref(\"calendar.registry.auto-text.disabled\", true);\n"
         "user_pref(\"calendar.registry.auto-text.auto-enabled\", \"true\");\n",
         true},
        {"hidden-text",
         "user_pref(\"calendar.registry.hidden-text.calendar-main-in-composite\", \"false\");\n",
         false},
    };
    char pattern[] = "/tmp/cvcal-tb-disabled-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    const fs::path profile = home / ".thunderbird/p.default";
    fs::create_directories(profile);
    spit(home / ".thunderbird/profiles.ini",
         "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n");
    std::string prefs;
    std::set<std::string> expected;
    // Each case is registered as a local storage calendar, so all eight share one local.sqlite and
    // differ only in their extra lines.
    for (const Case& c : cases) {
        prefs += std::string("user_pref(\"calendar.registry.") + c.id +
                 ".type\", \"storage\");\nuser_pref(\"calendar.registry." + c.id +
                 ".uri\", \"moz-storage-calendar://\");\n" + c.lines;
        if (c.listed) expected.insert(c.id);
    }
    spit(profile / "prefs.js", prefs);
    makeThunderbirdStore(profile / "calendar-data/local.sqlite", 23, "");
    const ScopedEnv env("HOME", home.string());
    const auto sources = thunderbird::findSources();
    // Calendars kept in the same database make one source with several ids, not one source each.
    ASSERT_EQ(sources.size(), 1u);
    const std::set<std::string> listed(sources[0].calendarIds.begin(),
                                       sources[0].calendarIds.end());
    EXPECT_EQ(listed, expected);
    fs::remove_all(home);
}

// ---- profiles made by the real Thunderbird

fs::path profileInUse(const fs::path& home) {
    // Takes the first profile if several are in use, and gives an empty path if there is none, so
    // callers can compare without a separate check.
    const auto profiles = thunderbird::profilesInUse(home / ".thunderbird");
    return profiles.empty() ? fs::path() : profiles.front();
}

// What the fixture's calendars give for Oct 1 to Nov 14, 2026 (TZ=Europe/Helsinki for the
// floating time).
const std::vector<std::string> expectedEvents = [] {
    // Times are in UTC, so a fixed local hour shows up as a step: ten o'clock in Berlin is 08:00Z
    // on October 12 and 09:00Z on October 26. The all-day event of November 4 starts at 22:00Z the
    // evening before, which is midnight in Helsinki at UTC+2.
    std::vector<std::string> e = {
        "Asiakaspalaveri 2026-11-03T07:00:00Z 2026-11-03T08:00:00Z",
        // Weekly in Berlin: summer time ends on Oct 25; Oct 19 is excluded; Nov 2 moved.
        "Viikkopalaveri 2026-10-05T08:00:00Z 2026-10-05T08:30:00Z",
        "Viikkopalaveri 2026-10-12T08:00:00Z 2026-10-12T08:30:00Z",
        "Viikkopalaveri 2026-10-26T09:00:00Z 2026-10-26T09:30:00Z",
        "Viikkopalaveri (siirretty) 2026-11-03T14:00:00Z 2026-11-03T15:00:00Z",
        "Viikkopalaveri 2026-11-09T09:00:00Z 2026-11-09T09:30:00Z",
        "Katselmointi 2026-11-06T11:00:00Z 2026-11-06T12:00:00Z",
        "Katselmointi 2026-11-13T11:00:00Z 2026-11-13T12:00:00Z",
        "Koulutuspaiva 2026-11-03T22:00:00Z 2026-11-04T22:00:00Z all-day",
        "Kelluva aamu 2026-11-05T06:00:00Z 2026-11-05T06:30:00Z",
        "Etapalaveri 2026-11-05T12:00:00Z 2026-11-05T12:45:00Z",
        "Oma vyohyke 2026-11-06T06:00:00Z 2026-11-06T06:30:00Z",
        // Outlook's name for Berlin's zone, stepped in that zone across the change of Oct 25.
        "Outlook-viikko 2026-10-06T05:30:00Z 2026-10-06T06:00:00Z",
        "Outlook-viikko 2026-10-13T05:30:00Z 2026-10-13T06:00:00Z",
        "Outlook-viikko 2026-10-20T05:30:00Z 2026-10-20T06:00:00Z",
        "Outlook-viikko 2026-10-27T06:30:00Z 2026-10-27T07:00:00Z",
        "Outlook-viikko 2026-11-03T06:30:00Z 2026-11-03T07:00:00Z",
        "Outlook-viikko 2026-11-10T06:30:00Z 2026-11-10T07:00:00Z",
        "Tiimin synkka 2026-11-04T09:00:00Z 2026-11-04T09:30:00Z",
    };
    // The order must match that of lines(), which sorts the text it makes.
    std::sort(e.begin(), e.end());
    return e;
}();

TEST(ThunderbirdStore, LocalCalendarsAndOfflineCopies) {
    for (const Made& m : madeProfiles()) {
        SCOPED_TRACE(m.name);
        // The skip returns from the whole test, not just from this turn of the loop.
        SKIP_WITHOUT_THUNDERBIRD(m);
        // findSources looks for profiles under HOME, so both guards must stand before the read and
        // live until the end of the turn.
        const ScopedEnv home("HOME", (m.out / "home").string());
        // Floating times and all-day dates have no zone of their own and are read in the local
        // one; under another TZ the expected UTC times would not hold.
        const ScopedEnv tz("TZ", "Europe/Helsinki");
        const auto events = thunderbird::events(thunderbird::findSources(), utc(2026, 10, 1, 0),
                                                utc(2026, 11, 14, 0));
        // Left out: the cancelled meeting, the item deleted in the offline cache, the disabled
        // calendar, the legacy profile's calendar, the uncached subscription.
        EXPECT_EQ(lines(events), expectedEvents);

        const auto customer = std::find_if(events.begin(), events.end(), [](const Event& e) {
            return e.title == "Asiakaspalaveri";
        });
        // An ASSERT, because the iterator is dereferenced below and must not be the end.
        ASSERT_NE(customer, events.end());
        EXPECT_EQ(customer->location, "Neuvotteluhuone 2");
        EXPECT_EQ(customer->notes,
                  "Liity: https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc");
        ASSERT_TRUE(customer->attendees);
        ASSERT_EQ(customer->attendees->size(), 2u);  // the organizer is not an attendee
        EXPECT_EQ((*customer->attendees)[0].name, "Anna Virtanen");
        EXPECT_EQ((*customer->attendees)[0].url, "mailto:anna@example.com");
        // The comma belongs to the name and must not split it. The address below keeps its capital
        // letters as well.
        EXPECT_EQ((*customer->attendees)[1].name, "Doe, Jane");
        EXPECT_EQ((*customer->attendees)[1].url, "mailto:Jane.Doe@example.com");
        // The checks in this loop run only for events that are there; that they are there was
        // settled by the comparison of the whole list above.
        for (const Event& e : events) {
            if (e.title == "Etapalaveri") {
                EXPECT_EQ(e.url, "https://example.zoom.us/j/123456");
            }
            if (e.title == "Viikkopalaveri") {
                EXPECT_EQ(e.location, "https://meet.google.com/abc-defg-hij");
            }
        }
    }
}

// Only an empty host or localhost means this machine. Escapes are decoded with either case of hex
// digit, so %2f becomes a slash, while a cut or invalid escape refuses the whole address. A NUL is
// refused raw or escaped, since a C path would end there and name another file. The raw case
// states its length of 22, because a plain literal would stop at the NUL.
TEST(ThunderbirdStore, TheLocalFileOfAFileAddress) {
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {"file:///home/u/cal.ics", "/home/u/cal.ics"},
        {"file://localhost/home/u/My%20Cal%2fx.ics", "/home/u/My Cal/x.ics"},
        {"file:///home/u/ty%C3%B6.ics", "/home/u/ty\xC3\xB6.ics"},
        {"file:///home/u/a%00b.ics", std::nullopt},
        {std::string("file:///home/u/a\0b.ics", 22), std::nullopt},
        {"file:///home/u/a%2", std::nullopt},
        {"file:///home/u/a%zz", std::nullopt},
        {"file://server/share/cal.ics", std::nullopt},
        {"file:///", std::nullopt},
        {"https://example.com/cal.ics", std::nullopt},
        {"moz-storage-calendar://", std::nullopt},
    };
    for (const auto& [uri, path] : cases) {
        EXPECT_EQ(thunderbird::localFileOf(uri), path) << uri;
    }
}

// A file that many registry entries name, by one address or by several (escapes, links, two
// profiles), is one source: read once, not once an entry.
TEST(ThunderbirdStore, AFileNamedByManyEntriesIsOneSource) {
    char pattern[] = "/tmp/cvcal-tb-once-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    const ScopedEnv env("HOME", home.string());
    spit(home / "cal/team.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    spit(home / "cal/other.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    fs::create_symlink(home / "cal", home / "link");
    // Five spellings of one file: plain, with %61 for the letter a, with localhost, through the
    // linked folder, and with a doubled slash. Comparing addresses as text would take them for
    // five files.
    const std::vector<std::string> addresses = {
        "file://" + (home / "cal/team.ics").string(),
        "file://" + (home / "cal/te%61m.ics").string(),
        "file://localhost" + (home / "cal/team.ics").string(),
        "file://" + (home / "link/team.ics").string(),
        "file://" + (home / "cal//team.ics").string(),
    };
    std::string prefs;
    // The remainder deals the addresses out in turn: of the 1000 entries each address gets 200, in
    // each of the two profiles.
    for (int i = 0; i < 1000; ++i) {
        // Appended rather than `"c" + std::to_string(i)`: g++ 12 at -O3 takes that for an
        // overlapping copy.
        std::string id = "c";
        id += std::to_string(i);
        prefs += "user_pref(\"calendar.registry." + id +
                 ".type\", \"ics\");\n"
                 "user_pref(\"calendar.registry." +
                 id + ".uri\", \"" + addresses[static_cast<std::size_t>(i) % addresses.size()] +
                 "\");\n";
    }
    // A second, different file shows that entries are merged by the file they reach and not simply
    // because they are many.
    prefs +=
        "user_pref(\"calendar.registry.z.type\", \"ics\");\n"
        "user_pref(\"calendar.registry.z.uri\", \"file://" +
        (home / "cal/other.ics").string() + "\");\n";
    // Both profiles hold the same registry, so merging must also work across profiles and not only
    // within one.
    for (const char* profile : {"a.default", "b.default"}) {
        spit(home / ".thunderbird" / profile / "prefs.js", prefs);
    }
    // There are no profile sections here: the install sections alone name the two folders, and
    // both profiles count as in use.
    spit(home / ".thunderbird/profiles.ini",
         "[InstallA]\nDefault=a.default\n[InstallB]\nDefault=b.default\n");
    std::vector<fs::path> files;
    for (const auto& source : thunderbird::findSources()) {
        // For a source of this kind the database member holds the path of the calendar file.
        EXPECT_TRUE(source.icsFile);
        files.push_back(source.database);
    }
    // Two files remain from the 2002 entries of both profiles together.
    EXPECT_EQ(files.size(), 2u);
    // Only the second file's path is checked literally. The first may be kept under any of its
    // spellings.
    EXPECT_EQ(std::count(files.begin(), files.end(), home / "cal/other.ics"), 1);
    fs::remove_all(home);
}

TEST(ThunderbirdStore, SourcesAreTheStoresOfEnabledCalendarsInTheProfileInUse) {
    for (const Made& m : madeProfiles()) {
        SCOPED_TRACE(m.name);
        SKIP_WITHOUT_THUNDERBIRD(m);
        const fs::path home = m.out / "home";
        const ScopedEnv env("HOME", home.string());
        const fs::path profile = profileInUse(home);
        const auto sources = thunderbird::findSources();
        // One source per database: the local store and the offline cache.
        ASSERT_EQ(sources.size(), 2u);
        // The store lies in a folder inside the profile, so the profile is two levels above the
        // file.
        EXPECT_EQ(sources[0].database.parent_path().parent_path(), profile);
        std::set<std::string> files;
        for (const auto& s : sources) {
            files.insert(s.database.filename().string());
            EXPECT_EQ(s.calendarIds.size(), 1u);  // Home and the disabled one are not read
            EXPECT_TRUE(thunderbird::readable(s));
        }
        // Compared as a set of names, which leaves open which of the two sources comes first.
        EXPECT_EQ(files, (std::set<std::string>{"cache.sqlite", "local.sqlite"}));
    }
}

// Establishes that the killed fixture is what it claims to be. If the events were already in the
// database file, reading that profile correctly would not show that the log is read.
TEST(ThunderbirdStore, KilledThunderbirdLeftTheDataOnlyInTheLog) {
    // The second entry is the killed set; the index depends on the order in madeProfiles.
    const Made m = madeProfiles()[1];
    SKIP_WITHOUT_THUNDERBIRD(m);
    const fs::path store = profileInUse(m.out / "home") / "calendar-data/local.sqlite";
    // With an empty log the rest of the test would prove nothing, so it stops here.
    ASSERT_GT(fs::file_size(store.string() + "-wal"), 0u);
    // The database file alone, read as immutable, has none of the events.
    char pattern[] = "/tmp/cvcal-tb-wal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path alone = fs::path(pattern) / "local.sqlite";
    // Copied without its -wal neighbour, and under a folder of its own, so that SQLite has no log
    // to find.
    fs::copy_file(store, alone);
    sqlite3* db = nullptr;
    // With immutable=1 SQLite takes the file as unchanging: it neither locks it nor looks for a
    // log, and so shows just what the file itself holds.
    const std::string uri = "file:" + alone.string() + "?immutable=1";
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    // Stays -1 if the query cannot be prepared, as when the table was never written to the file.
    // Only a row that was really fetched replaces it.
    long long rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM cal_events", -1, &count, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
        rows = sqlite3_column_int64(count, 0);
    }
    // Finalizing a null statement does nothing, so this also fits a failed prepare. It must come
    // before the close, which refuses while a statement is open.
    sqlite3_finalize(count);
    sqlite3_close(db);
    fs::remove_all(pattern);
    EXPECT_TRUE(rows <= 0) << rows;  // no table yet, or no rows
}

TEST(ThunderbirdStore, ThunderbirdsFilesNeverChange) {
    for (const Made& m : madeProfiles()) {
        SCOPED_TRACE(m.name);
        SKIP_WITHOUT_THUNDERBIRD(m);
        const fs::path home = m.out / "home";
        const ScopedEnv env("HOME", home.string());
        // Taken before the first read, as opening a SQLite database can by itself create or change
        // the -wal and -shm files beside it.
        const auto before = snapshot(home);
        // The second run starts from whatever the first left behind, so changes that only a
        // repeated read would cause are caught too.
        for (int run = 0; run < 2; ++run) {
            // A read that found nothing would leave the files alone as well, so the result must
            // not be empty for the comparison to mean anything.
            EXPECT_FALSE(thunderbird::events(thunderbird::findSources(), utc(2026, 10, 1, 0),
                                             utc(2026, 11, 14, 0))
                             .empty());
            // The answer is not needed here; the call is made for what it might do to the files.
            for (const auto& s : thunderbird::findSources()) thunderbird::readable(s);
        }
        const auto after = snapshot(home);
        EXPECT_EQ(before.size(), after.size());
        // Compared as a boolean, which keeps the contents of whole files out of a failure message.
        EXPECT_TRUE(before == after) << "a file under the home changed";
    }
}

// Thunderbird still running, holding its stores locked with recent changes in the -wal.
TEST(ThunderbirdStore, ReadWhileThunderbirdRuns) {
    if (!made(madeProfiles()[0])) GTEST_SKIP() << "Thunderbird is not installed";
    char pattern[] = "/tmp/cvcal-tb-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path out = pattern;
    // Thunderbird runs until the script's standard input ends.
    cv::test::ProcessOptions options;
    // The input pipe is held open on our side and keeps the script, and with it Thunderbird,
    // running until closeInput. The output pipe carries the line that says it is ready.
    options.in = cv::test::Redirect::pipe();
    options.out = cv::test::Redirect::pipe();
    cv::test::Process script({"python3", CV_TB_SCRIPT, (out / "p").string(), "--end", "hold"},
                             options);
    // Waits for one complete line, so the number in it cannot be read half-written.
    script.waitOutput([](const std::string& text) { return text.find('\n') != std::string::npos; },
                      std::chrono::minutes(2));
    const std::string said = script.output();
    // Silence together with exit status 77 is taken as being unable to run here, and skips the
    // test. Silence with another status goes on and is reported as a failure below.
    if (said.empty() && script.wait(std::chrono::seconds(5)) == 77) {
        fs::remove_all(out);
        GTEST_SKIP() << "Thunderbird could not be run here";
    }
    // Zero stands for not ready, and is kept unless the script says otherwise.
    pid_t group = 0;
    // From a line such as "ready 4321" the six characters of the word and its space are skipped;
    // atol then reads 4321 and stops at the line's end.
    if (said.starts_with("ready ")) group = static_cast<pid_t>(std::atol(said.c_str() + 6));
    // The check matters for kill as well: a group of 0 would send the stop signal to the test's
    // own process group.
    if (group > 0) {
        const fs::path home = out / "p/home";
        const ScopedEnv env("HOME", home.string());
        const ScopedEnv tz("TZ", "Europe/Helsinki");
        // Thunderbird keeps its stores open and locked, the data in the -wal files; held still
        // while we read, so that any change to its files can only be ours (left to run, it
        // rewrites files of its own at any moment, more often on a loaded machine).
        EXPECT_EQ(kill(-group, SIGSTOP), 0);
        // Taken after the stop, so that Thunderbird's own last writes are already in it.
        const auto before = snapshot(home / ".thunderbird");
        // Between the stop and the continue there are only EXPECT checks. A failing ASSERT would
        // return at once and leave Thunderbird stopped, with its folder still there.
        EXPECT_EQ(lines(thunderbird::events(thunderbird::findSources(), utc(2026, 10, 1, 0),
                                            utc(2026, 11, 14, 0))),
                  expectedEvents);
        // Must come before Thunderbird is let go again, or its own writes would count as ours.
        const auto after = snapshot(home / ".thunderbird");
        kill(-group, SIGCONT);
        // Goes file by file so that a failure names the one that changed or vanished. Added files
        // are not seen here; the comparison of sizes below catches them.
        for (const auto& [name, content] : before) {
            const auto now = after.find(name);
            EXPECT_TRUE(now != after.end() && now->second == content) << "changed: " << name;
        }
        EXPECT_EQ(before.size(), after.size());
        // Two empty snapshots would agree as well, so there must be files to compare.
        EXPECT_FALSE(after.empty());
    } else {
        // Records the failure without returning, so that the script is still ended and the folder
        // removed.
        ADD_FAILURE() << "Thunderbird did not get ready: " << said;
    }
    script.closeInput();  // the script then ends Thunderbird
    const cv::test::Exit end = script.finish(std::chrono::minutes(2));
    // Both matter: a script ended by a signal has not exited, whatever its status says.
    EXPECT_TRUE(end.exited && end.status == 0) << end.status << " " << end.signal;
    fs::remove_all(out);
}

// ---- rows written here in Thunderbird's layout, for what the made profiles do not show

TEST(ThunderbirdRows, TimesZonesAndJournalAsStored) {
    const ScopedEnv tz("TZ", "Europe/Helsinki");
    char pattern[] = "/tmp/cvcal-tb-rows-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path store = fs::path(pattern) / "cache.sqlite";
    // The store keeps times as microseconds since 1970, while the tests count in seconds.
    auto us = [](long long t) { return std::to_string(t * 1000000); };
    // Writes one row with the same zone for start and end. The two extra texts add columns and
    // their values; each begins with a comma and both must list them in the same order. Nothing is
    // escaped, so titles and zones must not contain a single quote.
    auto event = [&](const std::string& id, const std::string& title, int flags, long long start,
                     long long end, const std::string& zone, const std::string& extra = "",
                     const std::string& extraValues = "") {
        return "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
               "event_start_tz, event_end_tz" +
               extra + ") VALUES ('c', '" + id + "', '" + title + "', " + std::to_string(flags) +
               ", " + us(start) + ", " + us(end) + ", '" + zone + "', '" + zone + "'" +
               extraValues + ");";
    };
    // The zone column can hold a whole zone definition instead of a name. This one lies 5:30 ahead
    // of UTC, yet its event stored at 04:00Z is expected at 04:00Z: stored times are already UTC,
    // and only floating ones are shifted.
    const std::string vtimezone =
        "BEGIN:VTIMEZONE\r\nTZID:Oma\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
        "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    const long long day = utc(2026, 11, 10, 0);
    // The daily series runs at 10:00Z from November 3, so November 9 to 12 fall in the window. An
    // exception is matched by its recurrence_id and not by its own start: the cancelled row starts
    // at 12:00Z but removes the instance of 10:00Z. Two of the four remain. Of the journal values,
    // 4 hides an item and 2 keeps it.
    std::string rows =
        event("utc", "UTC", 0, day + 3600, day + 5400, "UTC") +
        // Floating: wall-clock 09:00 stored as if UTC, read in local time (UTC+2).
        event("floating", "Kelluva", 0, day + 9 * 3600, day + 10 * 3600, "floating") +
        event("own-zone", "Oma vyohyke", 0, day + 4 * 3600, day + 5 * 3600, vtimezone) +
        event("unknown-zone", "Tuntematon vyohyke", 0, day + 6 * 3600, day + 7 * 3600,
              "Nowhere/Special") +
        event("all-day", "Koko paiva", 8, day, day + 86400, "floating") +
        event("deleted", "Poistettu", 0, day + 3600, day + 7200, "UTC", ", offline_journal",
              ", 4") +
        event("modified", "Muokattu", 0, day + 3600, day + 7200, "UTC", ", offline_journal",
              ", 2") +
        event("cancelled", "Peruttu", 0, day + 3600, day + 7200, "UTC", ", ical_status",
              ", 'CANCELLED'") +
        event("far", "Kaukana", 0, day + 40 * 86400, day + 40 * 86400 + 3600, "UTC") +
        // A daily series from a week before: its instance of the 10th is cancelled, that of
        // the 11th moved far outside the window.
        event("daily", "Paivittainen", 16 | 32, day - 7 * 86400 + 10 * 3600,
              day - 7 * 86400 + 11 * 3600, "Europe/Helsinki") +
        "INSERT INTO cal_recurrence VALUES ('c', 'daily', 'RRULE:FREQ=DAILY;COUNT=20\r\n');" +
        event("daily", "Paivittainen", 0, day + 12 * 3600, day + 13 * 3600, "Europe/Helsinki",
              ", ical_status, recurrence_id, recurrence_id_tz",
              ", 'CANCELLED', " + us(day + 10 * 3600) + ", 'Europe/Helsinki'") +
        event("daily", "Siirretty kauas", 0, day + 30 * 86400, day + 30 * 86400 + 3600, "UTC",
              ", recurrence_id, recurrence_id_tz",
              ", " + us(day + 86400 + 10 * 3600) + ", 'Europe/Helsinki'") +
        "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
        "event_start_tz, event_end_tz) VALUES ('other', 'x', 'Toinen kalenteri', 0, " +
        us(day + 3600) + ", " + us(day + 7200) + ", 'UTC', 'UTC');";
    makeThunderbirdStore(store, 22, rows);
    // The window runs from November 9 to the start of November 13. Only calendar c is asked for,
    // so the row under the id other must not appear.
    const auto events = thunderbird::readStore(store, {"c"}, day - 86400, day + 3 * 86400);
    ASSERT_TRUE(events);
    // The floating event stored as 09:00 comes out at 07:00Z, two hours earlier for Helsinki in
    // winter. A zone that cannot be found leaves the stored UTC time as it is.
    std::vector<std::string> expected = {
        "UTC 2026-11-10T01:00:00Z 2026-11-10T01:30:00Z",
        "Kelluva 2026-11-10T07:00:00Z 2026-11-10T08:00:00Z",
        "Oma vyohyke 2026-11-10T04:00:00Z 2026-11-10T05:00:00Z",
        "Tuntematon vyohyke 2026-11-10T06:00:00Z 2026-11-10T07:00:00Z",
        "Koko paiva 2026-11-09T22:00:00Z 2026-11-10T22:00:00Z all-day",
        "Muokattu 2026-11-10T01:00:00Z 2026-11-10T02:00:00Z",
        "Paivittainen 2026-11-09T10:00:00Z 2026-11-09T11:00:00Z",
        "Paivittainen 2026-11-12T10:00:00Z 2026-11-12T11:00:00Z",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(*events), expected);
    // The row's id is the item's iCalendar UID, by which copies of a meeting are told apart.
    std::set<std::string> uids;
    // Eight events give seven ids, because both instances of the daily series carry the series'
    // own. A missing id would show as a dash.
    for (const cv::cal::Event& e : *events) uids.insert(e.uid.value_or("-"));
    EXPECT_EQ(uids, (std::set<std::string>{"all-day", "daily", "floating", "modified", "own-zone",
                                           "unknown-zone", "utc"}));
    fs::remove_all(pattern);
}

// Outlook's invitations name their zone by its Windows name, which Thunderbird keeps as the
// row's zone: a weekly series steps in that zone across a change of offset, and an exception
// replaces the instance it names.
TEST(ThunderbirdRows, WindowsZoneNamesStepInTheirZone) {
    char pattern[] = "/tmp/cvcal-tb-windows-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path store = fs::path(pattern) / "local.sqlite";
    auto us = [](long long t) { return std::to_string(t * 1000000); };
    // The quotes are part of the text, as it is pasted into the SQL as a value.
    const std::string zone = "'W. Europe Standard Time'";
    // Mondays at 07:30 in Berlin from April 6, 2026 (summer time, 05:30Z); the instance of
    // January 11, 2027 (06:30Z) moved to the next day.
    const long long first = utc(2026, 4, 6, 5) + 1800;
    const long long moved = utc(2027, 1, 11, 6) + 1800;
    // The exception shares the series' id, and its recurrence_id names the original time of the
    // instance it replaces. Its own start lies a day later.
    const std::string rows =
        "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
        "event_start_tz, event_end_tz) VALUES ('c', 'outlook', 'Viikko', 16, " +
        us(first) + ", " + us(first + 1800) + ", " + zone + ", " + zone +
        ");"
        "INSERT INTO cal_recurrence VALUES ('c', 'outlook', 'RRULE:FREQ=WEEKLY;BYDAY=MO');"
        "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
        "event_start_tz, event_end_tz, recurrence_id, recurrence_id_tz) VALUES ('c', "
        "'outlook', 'Siirretty', 0, " +
        us(moved + 86400) + ", " + us(moved + 86400 + 1800) + ", " + zone + ", " + zone + ", " +
        us(moved) + ", " + zone + ");";
    makeThunderbirdStore(store, 23, rows);
    // The window holds two Mondays of the series, January 4 and 11; the second must appear only at
    // its new time.
    const auto events =
        thunderbird::readStore(store, {"c"}, utc(2027, 1, 3, 0), utc(2027, 1, 17, 0));
    ASSERT_TRUE(events);
    // In winter 07:30 in Berlin is 06:30Z. Steps of exactly seven times 24 hours from April would
    // have given 05:30Z, so the hour shows that the zone's own rules were used.
    std::vector<std::string> expected = {
        "Viikko 2027-01-04T06:30:00Z 2027-01-04T07:00:00Z",
        "Siirretty 2027-01-12T06:30:00Z 2027-01-12T07:00:00Z",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(*events), expected);
    // A narrow window around the first instance shows the other side of the change of offset, at
    // 05:30Z.
    const auto april = thunderbird::readStore(store, {"c"}, first - 3600, first + 3600);
    ASSERT_TRUE(april);
    EXPECT_EQ(lines(*april),
              std::vector<std::string>{"Viikko 2026-04-06T05:30:00Z 2026-04-06T06:00:00Z"});
    fs::remove_all(pattern);
}

// A time libical cannot hold (it keeps none past year 3000) is no time: a hostile invitation
// stored for year 3001 with a daily rule, or at either end of the range, must not become a
// series of the null time, long ago, listed every day.
TEST(ThunderbirdRows, TimesBeyondWhatLibicalHoldsListNothing) {
    char pattern[] = "/tmp/cvcal-tb-far-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path store = fs::path(pattern) / "local.sqlite";
    const long long day = utc(2026, 11, 10, 0);
    // Times come here as finished SQL text in microseconds, because the extreme values could not
    // pass through a multiplication. The default NULL goes in without quotes and makes the row an
    // ordinary item, not an exception.
    auto event = [](const std::string& id, const std::string& title, int flags,
                    const std::string& start, const std::string& end,
                    const std::string& recurrenceId = "NULL") {
        return "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
               "event_start_tz, event_end_tz, recurrence_id, recurrence_id_tz) VALUES ('c', '" +
               id + "', '" + title + "', " + std::to_string(flags) + ", " + start + ", " + end +
               ", 'UTC', 'UTC', " + recurrenceId + ", 'UTC');";
    };
    const std::string year3001 = std::to_string(utc(3001, 1, 1, 10) * 1000000LL);
    // The largest and, below, the smallest value of a signed 64-bit integer, the widest that the
    // column can hold.
    const std::string max = "9223372036854775807";
    const std::string min = "-9223372036854775808";
    // The rule has neither a count nor an end, so a start wrongly taken as the null time would
    // repeat right into the window.
    auto daily = [](const std::string& id) {
        return "INSERT INTO cal_recurrence VALUES ('c', '" + id + "', 'RRULE:FREQ=DAILY');" +
               "INSERT INTO cal_properties VALUES ('c', '" + id +
               "', NULL, NULL, 'LOCATION', 'https://meet.google.com/abc-defg-hij');";
    };
    // The row single-min reaches from the smallest time to the largest and would cover the window
    // if its ends were believed. The exception has an ordinary time inside the window, 01:00Z to
    // 02:00Z, but names an instance that cannot be represented. The last row is sound and shows
    // that the others do not spoil the whole read.
    const std::string rows =
        event("y3001", "Vuosi 3001", 16, year3001, year3001) + daily("y3001") +
        event("max", "Suurin", 16, max, max) + daily("max") + event("min", "Pienin", 16, min, min) +
        daily("min") + event("single-max", "Yksi suurin", 0, max, max) +
        event("single-min", "Yksi pienin", 0, min, max) +
        event("exception", "Poikkeus", 0, std::to_string(day * 1000000LL + 3600000000LL),
              std::to_string(day * 1000000LL + 7200000000LL), max) +
        event("real", "Oikea", 0, std::to_string((day + 3600) * 1000000LL),
              std::to_string((day + 7200) * 1000000LL));
    makeThunderbirdStore(store, 23, rows);
    const auto events = thunderbird::readStore(store, {"c"}, day, day + 86400);
    ASSERT_TRUE(events);
    EXPECT_EQ(lines(*events),
              std::vector<std::string>{"Oikea 2026-11-10T01:00:00Z 2026-11-10T02:00:00Z"});
    fs::remove_all(pattern);
}

// The private copy: a sparse store costs what it holds, a store beyond the bound or not a
// regular file is not copied, and nothing waits on a FIFO.
TEST(ThunderbirdCopy, HolesStayHolesAndOnlyRegularFilesWithinTheBoundAreCopied) {
    char pattern[] = "/tmp/cvcal-tb-copy-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // Copies are to be made under TMPDIR. Pointing it at a folder used by nothing else lets the
    // last check see whether any are left over.
    const ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    // 64 shifted by 20 bits is 67,108,864 bytes, or 64 MiB.
    constexpr std::size_t bound = std::size_t{64} << 20;
    const fs::path sparse = dir / "sparse.sqlite";
    spit(sparse, "head");
    // Grows the file without writing, which leaves a hole after the first four bytes. The four
    // bytes written next bring it to exactly the bound, so the limit itself must still be
    // accepted.
    fs::resize_file(sparse, bound - 4);
    // Opened for both reading and writing, because opening for writing alone would empty the file.
    std::ofstream(sparse, std::ios::in | std::ios::out | std::ios::binary)
            .seekp(static_cast<std::streamoff>(bound - 4))
        << "tail";
    {
        // The copy lives only in this inner scope and must be gone before the temporary folder is
        // checked for leftovers.
        const auto copy = thunderbird::PrivateCopy::of(sparse, bound);
        ASSERT_TRUE(copy);
        struct stat st {};
        ASSERT_EQ(stat(copy->database().c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), bound);
        // st_blocks counts units of 512 bytes, whatever the file system's own block size. The copy
        // may take up less than 1 MiB of its 64 MiB length.
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written out";
        const std::string copied = slurp(copy->database());
        EXPECT_EQ(copied.substr(0, 4), "head");
        EXPECT_EQ(copied.substr(bound - 4), "tail");
        // The first byte after the head that is not zero is where the tail begins, so the hole
        // reads as zeros throughout.
        EXPECT_EQ(copied.find_first_not_of('\0', 4), bound - 4);
    }
    // One byte over the bound is enough for a refusal.
    fs::resize_file(sparse, bound + 1);
    EXPECT_FALSE(thunderbird::PrivateCopy::of(sparse, bound)) << "beyond the bound";
    const fs::path fifo = dir / "fifo.sqlite";
    // Opening a FIFO for reading normally blocks until someone writes, and nobody does here: a
    // reader that just opened it would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(thunderbird::PrivateCopy::of(fifo, bound));
    // The link leads to a device that never ends and is no regular file, so what counts is the
    // target and not the link.
    fs::create_symlink("/dev/zero", dir / "zero.sqlite");
    EXPECT_FALSE(thunderbird::PrivateCopy::of(dir / "zero.sqlite", bound));
    // A database within the bound whose log is a FIFO is not copied either.
    fs::resize_file(sparse, 4096);
    ASSERT_EQ(mkfifo((dir / "sparse.sqlite-wal").c_str(), 0600), 0);
    EXPECT_FALSE(thunderbird::PrivateCopy::of(sparse, bound));
    // The successful copy has been deleted with its object, and the refused ones must have left
    // nothing behind, the last included, where the database itself was acceptable.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    fs::remove_all(dir);
}

// Rules that began long ago start near the window, as in a calendar file, and a calendar is
// held to one file's bound on instances.
TEST(ThunderbirdRows, RulesOfLongAgoStartNearTheWindowWithinOneFilesBounds) {
    // The window opens 4331 days after the rules begin. Stepping through them from the start would
    // mean over 374 million seconds before the first instance wanted.
    const long long since = utc(2015, 1, 1, 0);
    const long long day = utc(2026, 11, 10, 0);
    struct Case {
        const char* name;
        std::string rule;
        long long windowEnd;
        std::size_t instances;
    };
    // An hour holds 3600 instances, as the window's end is not included. By the minute, 6,236,640
    // steps lie before the window, so a count of 31 more leaves 31 instances inside it: skipping
    // ahead must still count the skipped ones. Two days would hold 172,800 instances and are cut
    // at the bound for one series.
    const Case cases[] = {
        {"every second", "FREQ=SECONDLY", day + 3600, 3600},
        {"every minute, the count ending in the window",
         "FREQ=MINUTELY;COUNT=" + std::to_string((day - since) / 60 + 31), day + 3600, 31},
        {"every second for two days", "FREQ=SECONDLY", day + 2 * 86400, ics::maxInstancesPerSeries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/cvcal-tb-dense-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path store = fs::path(pattern) / "local.sqlite";
        // Each instance lasts one second, so the one that starts a second before the window ends
        // just as it opens and is not counted.
        makeThunderbirdStore(
            store, 23,
            "INSERT INTO cal_events (cal_id, id, title, flags, event_start, event_end, "
            "event_start_tz, event_end_tz) VALUES ('c', 'dense', 'Tihea', 16, " +
                std::to_string(since * 1000000) + ", " + std::to_string((since + 1) * 1000000) +
                ", 'UTC', 'UTC');"
                "INSERT INTO cal_recurrence VALUES ('c', 'dense', 'RRULE:" +
                c.rule + "');");
        const auto events = thunderbird::readStore(store, {"c"}, day, c.windowEnd);
        ASSERT_TRUE(events);
        EXPECT_EQ(events->size(), c.instances);
        // front() may not be called on an empty result, and a wrong size was only recorded above,
        // not stopped at.
        if (!events->empty()) {
            // The first instance lies at the very opening of the window. In the case that is cut
            // short, it is the later instances that are dropped.
            EXPECT_EQ(events->front().startDate, day);
        }
        fs::remove_all(pattern);
    }
}

}  // namespace
}  // namespace cv::cal::test
