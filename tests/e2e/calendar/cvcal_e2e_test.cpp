// The built programs, run as the host runs them: cvcal on calendars in a temporary home, and
// cvcal-sim (the same program on the scripted store) for statuses and windows that real files
// cannot show.

#include "tests/e2e/calendar/home.h"

namespace {

using namespace cv::cal::test;

// --- Authorization and modes, on the scripted store --------------------------------------

struct StatusCase {
    int status;
    const char* word;
};

// Each row of the list below becomes a test of its own with a new fixture, so no state in the
// fixture carries over from one status to the next.
class Statuses : public Home, public testing::WithParamInterface<StatusCase> {};

// Takes one status through all three modes. A run with no exact flag and a request both print the
// word and exit with 0. A fetch succeeds only for status 3; for the others it exits with 3 and
// prints nothing, so the caller learns of the refusal from the exit status alone.
TEST_P(Statuses, WordAndFetchGate) {
    const StatusCase& c = GetParam();
    const std::string script = "status " + std::to_string(c.status) + "\n";
    // None of these lists holds an exact flag, so each must give the status word, even "--hae=24",
    // which only looks like a fetch.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--hae=24"}, {"x", "y"}}) {
        const Outcome status = sim(script, args);
        EXPECT_EQ(status.out, std::string(c.word) + "\n");
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.err, "");
    }
    // Already decided: a request changes nothing and prints the same word.
    const Outcome request = sim(script, {"--pyyda"});
    EXPECT_EQ(request.out, std::string(c.word) + "\n");
    EXPECT_EQ(request.status, 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--hae"}, {"--hae", "24"}}) {
        const Outcome fetch = sim(script, args);
        // The script has no events, so a permitted fetch prints an empty list, with no newline
        // after it, unlike the status words.
        if (c.status == 3) {
            EXPECT_EQ(fetch.status, 0);
            EXPECT_EQ(fetch.out, "[]");
        } else {
            EXPECT_EQ(fetch.status, 3);
            EXPECT_EQ(fetch.out, "");
        }
        EXPECT_EQ(fetch.err, "");
    }
}

// Only 0 and 3 have words of their own. The values 4, 7 and -1 show that any further number tried
// is treated as a refusal and does not open the fetch.
INSTANTIATE_TEST_SUITE_P(AllValues, Statuses,
                         testing::Values(StatusCase{0, "kysymatta"}, StatusCase{1, "estetty"},
                                         StatusCase{2, "estetty"}, StatusCase{3, "kaytossa"},
                                         StatusCase{4, "estetty"}, StatusCase{7, "estetty"},
                                         StatusCase{-1, "estetty"}));

// The store starts at one status and moves to request-status when asked. The two differ in the
// rows that have both, so the printed word shows whether the program waited for the answer: from 0
// to 3 it must be "kaytossa", where a word read too early would be "kysymatta".
TEST_F(Home, RequestPrintsTheStatusAfterTheAnswer) {
    struct Case {
        std::string script;
        std::vector<std::string> args;
        const char* word;
    };
    const Case cases[] = {
        {"status 0\nrequest-status 3\n", {"--pyyda"}, "kaytossa\n"},
        {"status 0\nrequest-status 2\n", {"--pyyda"}, "estetty\n"},
        {"status 0\nrequest-status 4\n", {"--pyyda"}, "estetty\n"},
        // Answered later, on another thread.
        {"status 0\nrequest-status 3\nrequest-delay-ms 200\n", {"--pyyda"}, "kaytossa\n"},
        // "--pyyda" wins over "--hae", wherever each stands; the fetch never happens.
        {"status 0\nrequest-status 3\n", {"--hae", "--pyyda"}, "kaytossa\n"},
        {"status 3\n", {"--pyyda", "--hae", "24"}, "kaytossa\n"},
    };
    for (const Case& c : cases) {
        const Outcome r = sim(c.script, c.args);
        EXPECT_EQ(r.out, c.word) << c.script;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

// The argument list is empty here and the flag is passed only in the last parameter of run; it
// must choose the mode all the same. The script is written by hand because run, unlike sim, is not
// given one.
TEST_F(Home, ProgramPathCountsAsAnArgument) {
    spit(home / "sim.txt", "status 0\nrequest-status 3\n");
    env["CVCAL_SIM_SCRIPT"] = (home / "sim.txt").string();
    EXPECT_EQ(run(CVCAL_SIM_BIN, {}, std::nullopt, "--pyyda").out, "kaytossa\n");
    spit(home / "sim.txt", "status 3\nrecord " + (home / "w").string() + "\n");
    const Outcome fetch = run(CVCAL_SIM_BIN, {}, std::nullopt, "--hae");
    EXPECT_EQ(fetch.out, "[]");
    // The record file is written when the store is asked for a window, so its presence shows that
    // a real fetch took place.
    EXPECT_TRUE(fs::exists(home / "w"));
}

// The script would grant access to anyone who asked, so the exit status of 3 shows that the fetch
// did not ask. A bare run under the same script still prints the undecided word.
TEST_F(Home, FetchNeverAsksForAccess) {
    const Outcome r = sim("status 0\nrequest-status 3\n", {"--hae"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(sim("status 0\nrequest-status 3\n", {}).out, "kysymatta\n");
}

// --- The hours text, read back from the window the store was asked for ------------------

struct HoursCase {
    std::vector<std::string> args;
    // Negative when the window ends in the past, as with "-2".
    long long ahead;  // window end - now, in seconds
};

class Hours : public Home, public testing::WithParamInterface<HoursCase> {};

// The window starts 43200 seconds (12 hours) before the program's own present, so start + 43200
// gives back the moment it used. That moment must lie between the clock readings taken before and
// after the run. The end is then compared exactly with it: "1.5" hours must give 1.5 * 3600 = 5400
// seconds.
TEST_P(Hours, WindowEnd) {
    const fs::path record = home / "window.txt";
    const long long before = nowSeconds();
    const Outcome r = sim("status 3\nrecord " + record.string() + "\n", GetParam().args);
    const long long after = nowSeconds();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]");
    std::istringstream window(slurp(record));
    long long start = 0, end = 0;
    ASSERT_TRUE(window >> start >> end);
    EXPECT_GE(start + 43200, before);
    EXPECT_LE(start + 43200, after);
    EXPECT_EQ(end - (start + 43200), GetParam().ahead);
}

// 172800 seconds is the default of 48 hours, used whenever the last argument gives no usable
// number. In {"24", "--hae"} the last argument is the flag itself, so the 24 is not used, while in
// {"x", "--hae", "6"} the 6 counts and gives 21600. "inf" and "nan" also fall back to the default,
// since no window end can be made from them.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Hours,
    testing::Values(HoursCase{{"--hae"}, 172800}, HoursCase{{"--hae", "24"}, 86400},
                    HoursCase{{"--hae", "1.5"}, 5400}, HoursCase{{"--hae", "-2"}, -7200},
                    HoursCase{{"--hae", "1e1"}, 36000},
                    // Only the last argument counts, and only when it is a number.
                    HoursCase{{"--hae", "24", "x"}, 172800}, HoursCase{{"24", "--hae"}, 172800},
                    HoursCase{{"x", "--hae", "6"}, 21600}, HoursCase{{"--hae", "24h"}, 172800},
                    HoursCase{{"--hae", " 24"}, 172800}, HoursCase{{"--hae", "24 "}, 172800},
                    HoursCase{{"--hae", "2,5"}, 172800}, HoursCase{{"--hae", ""}, 172800},
                    HoursCase{{"--hae", "inf"}, 172800}, HoursCase{{"--hae", "nan"}, 172800}));

// Status 3 would let a fetch through, so the missing record file shows that a near match of the
// flag did not start one. The flags are compared with case, dashes and trailing spaces included.
TEST_F(Home, FlagsMatchOnlyWhole) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--HAE"}, {"--hae=24"}, {"-hae"}, {"--hae "}, {"--pyyda=1"}}) {
        const Outcome r = sim("status 3\nrecord " + (home / "w").string() + "\n", args);
        EXPECT_EQ(r.out, "kaytossa\n");
        EXPECT_FALSE(fs::exists(home / "w"));
    }
}

// --- Records from odd events the files cannot hold, and a failing output -----------------

TEST_F(Home, EventsWithoutTimesAreLeftOut) {
    // Each event lacks one end of its span. Both are dropped quietly: the run still succeeds, with
    // an empty list.
    const Outcome r = sim(
        "status 3\nevent\ntitle No end\nstart +60\nevent\ntitle No start\nend +60\n", {"--hae"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]");
    // The counterpart has both times but no title, so it is kept and gets the title "Palaveri".
    // Only the beginning is compared, because the record goes on with times that depend on the
    // clock.
    const Outcome kept = sim("status 3\nevent\nstart +60\nend +120\nattendees\n", {"--hae"});
    EXPECT_TRUE(kept.out.starts_with(R"([{"otsikko":"Palaveri",)")) << kept.out;
}

// Every write to /dev/full fails for lack of space. Both modes and both programs must report that
// as status 1, since a caller that saw 0 would take the missing output for a real answer.
TEST_F(Home, FailedWriteEndsWithStatusOne) {
    spit(home / "sim.txt", "status 3\nevent\ntitle T\nstart +60\nend +120\n");
    env["CVCAL_SIM_SCRIPT"] = (home / "sim.txt").string();
    EXPECT_EQ(run(CVCAL_SIM_BIN, {"--hae"}, "/dev/full").status, 1);
    EXPECT_EQ(run(CVCAL_SIM_BIN, {}, "/dev/full").status, 1);
    addEvent("one", "One", nowSeconds() + 600, nowSeconds() + 1200);
    EXPECT_EQ(run(CVCAL_BIN, {"--hae"}, "/dev/full").status, 1);
    // A standard output left closed by the parent fails the same, whatever the program opened.
    cv::test::ProcessOptions closedOut;
    // Process is used directly here, so the variables of the test home have to be handed over
    // explicitly. Inheritance is off to keep the variables of the test's own environment out of
    // the child.
    closedOut.env.assign(env.begin(), env.end());
    closedOut.inheritEnvironment = false;
    // A newly opened file gets the lowest free descriptor, so with standard output closed a
    // calendar file could become descriptor 1. The output must then not pass for written.
    closedOut.out = cv::test::Redirect::closed();
    for (const std::string program : {CVCAL_SIM_BIN, CVCAL_BIN}) {
        for (const auto& args : {std::vector<std::string>{"--hae"}, std::vector<std::string>{}}) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            cv::test::Process child(argv, closedOut);
            const cv::test::Exit e = child.finish();
            EXPECT_TRUE(e.exited) << program;
            EXPECT_EQ(e.status, 1) << program << " " << args.size();
        }
    }
}

// --- Sources and permission words of the real store ---------------------------------------

TEST_F(Home, NoSourceUntilRequested) {
    // The steps build on each other: first no folder, then an empty one, then a request that makes
    // a calendar. Moving a step changes what the later runs find on disk.
    EXPECT_EQ(cvcal({}).out, "kysymatta\n");
    EXPECT_EQ(cvcal({"--hae"}).status, 3);
    // An empty calendars folder is no source yet.
    fs::create_directories(home / ".local/share/calendars");
    EXPECT_EQ(cvcal({}).out, "kysymatta\n");

    const Outcome request = cvcal({"--pyyda"});
    EXPECT_EQ(request.out, "kaytossa\n");
    EXPECT_EQ(request.status, 0);
    const fs::path made = home / ".local/share/calendars/default";
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter or list the new calendar folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // This is a new process, so the request must have left a lasting source behind and not only an
    // answer of its own.
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
    const Outcome fetch = cvcal({"--hae"});
    EXPECT_EQ(fetch.out, "[]");
    EXPECT_EQ(fetch.status, 0);
    EXPECT_EQ(fetch.err, "");
}

// With the variable set, the calendar is made below it, and the default place in the home must
// stay untouched.
TEST_F(Home, RequestHonoursXdgDataHome) {
    env["XDG_DATA_HOME"] = (home / "data").string();
    EXPECT_EQ(cvcal({"--pyyda"}).out, "kaytossa\n");
    EXPECT_TRUE(fs::is_directory(home / "data/calendars/default"));
    EXPECT_FALSE(fs::exists(home / ".local/share/calendars"));
}

TEST_F(Home, ReadsEvolutionVdirsAndKhalPaths) {
    // The events start an hour ahead and end an hour later, well inside the default window of 48
    // hours, so a missing title means that its source was not read.
    const long long now = nowSeconds();
    const std::string event =
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:@\nSUMMARY:@\nDTSTART:" + icsTime(now + 3600) +
        "\nDTEND:" + icsTime(now + 7200) + "\nEND:VEVENT\nEND:VCALENDAR\n";
    // Puts the title in place of both marks, UID and SUMMARY, so each file has an event of its own
    // that can be recognised in the output. The search starts again from the beginning each time,
    // so a title must not contain "@", or the loop would not end.
    auto named = [&](const std::string& title) {
        std::string text = event;
        for (auto p = text.find('@'); p != std::string::npos; p = text.find('@')) {
            text.replace(p, 1, title);
        }
        return text;
    };
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    spit(home / "data/evolution/calendar/system/calendar.ics", named("Evolution"));
    // Without the service, Evolution's own key files still say which calendars are turned off.
    spit(home / "config/evolution/sources/system-calendar.source",
         "[Data Source]\nDisplayName=Personal\nEnabled=true\n[Calendar]\nSelected=true\n");
    // Enabled=false is enough to leave a calendar out, even though it is still selected.
    spit(home / "data/evolution/calendar/off/calendar.ics", named("Disabled"));
    spit(home / "config/evolution/sources/off.source",
         "[Data Source]\nDisplayName=Off\nEnabled=false\n[Calendar]\nSelected=true\n");
    // This one is enabled but not selected. Selected=true appears again under [Alarms], so a
    // reader that ignored the section names would list the calendar by mistake.
    spit(home / "data/evolution/calendar/hidden/calendar.ics", named("Unticked"));
    spit(home / "config/evolution/sources/hidden.source",
         "[Data Source]\nEnabled=true\n[Calendar]\nBackendName=local\nSelected=false\n"
         "[Alarms]\nSelected=true\n");
    spit(home / "data/calendars/work/a.ics", named("Vdir"));
    // A calendar may also lie one level deeper, inside a folder for an account.
    spit(home / "data/calendars/account/team/b.ics", named("Nested"));
    spit(home / "elsewhere/cal/c.ics", named("Khal"));
    // The khal file names this folder twice, once as a calendar of type birthdays and once under
    // [locale], outside the calendars section. Neither mention may bring its event into the
    // output.
    spit(home / "elsewhere/bdays/d.ics", named("Birthday"));
    // khal also names the vdir that the data home already holds: read it once.
    spit(home / "config/khal/config",
         "[calendars]\n[[elsewhere]]\npath = ~/elsewhere/cal\n[[again]]\npath = " +
             (home / "data/calendars/work").string() +
             "/\n[[birthdays]]\npath = ~/elsewhere/bdays\ntype = birthdays\n"
             "[locale]\npath = ~/elsewhere/bdays\n");
    const Outcome r = cvcal({"--hae"});
    EXPECT_EQ(r.status, 0);
    for (const char* title : {"Evolution", "Vdir", "Nested", "Khal"}) {
        EXPECT_NE(r.out.find(std::string("\"otsikko\":\"") + title + "\""), std::string::npos)
            << title;
    }
    for (const char* title : {"Birthday", "Disabled", "Unticked"}) {
        EXPECT_EQ(r.out.find(title), std::string::npos) << title;
    }
    // The first and last places agree only if the title occurs once. The loop above has already
    // shown that it occurs at all, so two failed searches cannot pass for a match. The khal path
    // to this folder ends in a slash, so comparing the path texts as they stand would not find the
    // repeat.
    EXPECT_EQ(r.out.find("Vdir"), r.out.rfind("Vdir"));
}

TEST_F(Home, UnreadableSourcesAreBlocked) {
    if (geteuid() == 0) {
        // Root reads every file: run the program as nobody, in a home it may enter.
        runAs = 65534;
        // The mode becomes 0755: the other user can enter and list the home but not write to it.
        fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    fs::create_directories(vdir());
    fs::permissions(vdir(), fs::perms::none);
    // The only calendar is locked, which must read as a refusal and not as having no source: the
    // word would otherwise be "kysymatta".
    EXPECT_EQ(cvcal({}).out, "estetty\n");
    EXPECT_EQ(cvcal({"--hae"}).status, 3);
    // One readable calendar beside the locked one is enough to open access.
    fs::create_directories(home / ".local/share/calendars/other");
    EXPECT_EQ(cvcal({}).out, "kaytossa\n");
    fs::permissions(vdir(), fs::perms::owner_all);
    // A parent folder that cannot be listed hides the calendars in it: they are there, unread.
    for (const char* parent : {".local/share/calendars", ".local/share/evolution/calendar"}) {
        fs::create_directories(home / parent / "mine");
        fs::permissions(home / parent, fs::perms::none);
        EXPECT_EQ(cvcal({}).out, "estetty\n") << parent;
        // A request must not report success here, because it cannot give back the right to list
        // the folder.
        EXPECT_EQ(cvcal({"--pyyda"}).out, "estetty\n") << parent;
        EXPECT_EQ(cvcal({"--hae"}).status, 3) << parent;
        // The rights come back first, since a folder without them cannot be listed for removal by
        // an ordinary user. The removal keeps this round's calendar out of the next, where a
        // readable one would change the word to "kaytossa".
        fs::permissions(home / parent, fs::perms::owner_all);
        fs::remove_all(home / parent);
    }
}

TEST_F(Home, BrokenFileIsSkipped) {
    const long long now = nowSeconds();
    spit(vdir() / "broken.ics", "BEGIN:VCALENDAR\n\x01\x02 not at all\n");
    spit(vdir() / "empty.ics", "");
    addEvent("good", "Good", now + 60, now + 120);
    // The whole output is compared, so neither the damaged file nor the empty one may add a
    // record, and the error stream must stay empty too.
    const Outcome r = cvcal({"--hae"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[{\"otsikko\":\"Good\",\"alku\":\"" + isoTime(now + 60) + "\",\"loppu\":\"" +
                         isoTime(now + 120) +
                         "\",\"nimet\":[],\"osoitteet\":[],\"verkossa\":false}]");
    EXPECT_EQ(r.err, "");
}

// A file too big for the memory the run may use (a 5 GiB one, under a 300 MB limit) is left out
// alone: the other files are listed, whether they are read on one thread or on several.
// Sanitizer builds reserve far more address space than the limit allows.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(Home, AFileBeyondTheMemoryCostsOnlyItself) {
    // With 300 files the last event starts 600 + 299 * 60 = 18540 seconds after the rounded
    // present, well within the 24 hours asked for below. Each small event must be in the window,
    // or the count would fall short for a reason other than memory.
    const long long now = nowSeconds() / 60 * 60 + 600;
    for (const int others : {1, 300}) {
        SCOPED_TRACE(std::to_string(others) + " other files");
        // Clears the files of the round before, so that the count covers this round only.
        fs::remove_all(vdir());
        for (int i = 0; i < others; ++i)
            addEvent("small" + std::to_string(i), "Pieni", now + 60 * i, now + 60 * i + 30);
        spit(vdir() / "huge.ics", "BEGIN:VCALENDAR\n");
        // Growing the file only sets its length, so where the file system supports sparse files
        // the 5 GiB take almost no disk space.
        fs::resize_file(vdir() / "huge.ics", 5ull << 30);
        // prlimit sets the address space limit and then runs the program in its place, so the
        // limit applies to the program and not to the test.
        const Outcome r = run("/usr/bin/prlimit", {"--as=300000000", CVCAL_BIN, "--hae", "24"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t listed = 0;
        // Counts the quoted title through the output; each search starts one character after the
        // last hit, so none is counted twice.
        for (std::size_t at = r.out.find("\"Pieni\""); at != std::string::npos;
             at = r.out.find("\"Pieni\"", at + 1))
            ++listed;
        EXPECT_EQ(listed, std::size_t(others)) << r.out.substr(0, 200);
    }
}
#endif

// --- Window edges, with events placed around the real present -----------------------------

TEST_F(Home, WindowEdges) {
    const long long now = nowSeconds();
    // A minute of margin either way keeps the outcome clear of the program's own clock.
    struct Edge {
        const char* title;
        long long start, end;
    };
    // The pairs stand a minute to either side of an edge: 43200 seconds back for the window start,
    // and 172800, 86400, 5400 and -7200 for the ends given by 48, 24, 1.5 and -2 hours.
    // EndsAfterStart begins an hour before the window and Before48 runs on past its end, so events
    // that only partly overlap are covered too.
    const Edge edges[] = {
        {"EndsAfterStart", now - 43200 - 3600, now - 43200 + 60},
        {"EndsBeforeStart", now - 43200 - 3600, now - 43200 - 60},
        {"Before48", now + 172800 - 60, now + 172800 + 3600},
        {"After48", now + 172800 + 60, now + 172800 + 3600},
        {"Before24", now + 86400 - 60, now + 86400 + 60},
        {"After24", now + 86400 + 60, now + 86400 + 120},
        {"Before90min", now + 5400 - 60, now + 5400 + 60},
        {"After90min", now + 5400 + 60, now + 5400 + 120},
        {"BeforeMinus2", now - 7200 - 120, now - 7200 - 60},
        {"AfterMinus2", now - 7200 + 60, now - 7200 + 120},
    };
    for (const Edge& e : edges) addEvent(e.title, e.title, e.start, e.end);
    // Returns the titles found in the order of the table above, not of the output, so the expected
    // lists must follow the table. The order of the records is not checked here.
    auto titles = [&](const std::vector<std::string>& args) {
        const Outcome r = cvcal(args);
        // This holds for "-13" as well, where the window ends 46800 seconds back, an hour before
        // it starts.
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> found;
        for (const Edge& e : edges) {
            // The quotes make the whole title match, so no title can be found inside a longer one.
            if (r.out.find(std::string("\"") + e.title + "\"") != std::string::npos) {
                found.push_back(e.title);
            }
        }
        return found;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(titles({"--hae"}), (V{"EndsAfterStart", "Before48", "Before24", "After24",
                                    "Before90min", "After90min", "BeforeMinus2", "AfterMinus2"}));
    // "24h" is not a number, so the result must be that of the default window and not of 24 hours.
    EXPECT_EQ(titles({"--hae", "24h"}), titles({"--hae"}));
    EXPECT_EQ(titles({"--hae", "24"}), (V{"EndsAfterStart", "Before24", "Before90min", "After90min",
                                          "BeforeMinus2", "AfterMinus2"}));
    // The window ends at now + 5400: Before90min starts at now + 5340 and is in, After90min at now
    // + 5460 and is out.
    EXPECT_EQ(titles({"--hae", "1.5"}),
              (V{"EndsAfterStart", "Before90min", "BeforeMinus2", "AfterMinus2"}));
    // The window runs from now - 43200 to now - 7200. BeforeMinus2 starts at now - 7320 and is
    // listed; AfterMinus2 starts at now - 7140, after the end, and is not.
    EXPECT_EQ(titles({"--hae", "-2"}), (V{"EndsAfterStart", "BeforeMinus2"}));
    // An end before the start: nothing, not an error.
    EXPECT_EQ(titles({"--hae", "-13"}), V{});
}

// --- Record rules over fixture files --------------------------------------------------------

struct RecordCase {
    // Names the file under the records fixtures, the copy placed in the calendar, and, without its
    // extension, the test.
    const char* fixture;
    // Expected output; @ALKU@ and @LOPPU@ stand for the event's times.
    const char* json;
};

class Records : public Home, public testing::WithParamInterface<RecordCase> {};

// The search goes on after the inserted text, so the replacement may itself contain the searched
// text. That text must not be empty: it would be found at every position and the loop would not
// end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
        text.replace(p, from.size(), to);
    }
    return text;
}

// Fills the marks of the fixture with times near the present, places the result in the calendar,
// and compares the entire output with the expected text filled from the same two times. Field
// order, spacing and escapes are therefore all part of the check.
TEST_P(Records, Output) {
    // Rounds down to a whole minute and adds an hour: a present of 1000 gives 960 + 3600 = 4560.
    // The event is thus always 59 to 60 minutes ahead when the times are chosen, inside the
    // default window.
    const long long start = nowSeconds() / 60 * 60 + 3600;
    const long long end = start + 1800;
    std::string text = slurp(fs::path(CV_CAL_FIXTURES) / "records" / GetParam().fixture);
    text = replaceAll(text, "@START@", icsTime(start));
    text = replaceAll(text, "@END@", icsTime(end));
    text = replaceAll(text, "@DATE@", stamp(start, "%Y%m%d"));
    spit(vdir() / GetParam().fixture, text);

    const Outcome r = cvcal({"--hae"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected = replaceAll(GetParam().json, "@ALKU@", isoTime(start));
    expected = replaceAll(expected, "@LOPPU@", isoTime(end));
    EXPECT_EQ(r.out, expected);
}

// A macro and not a constant, because neighbouring string literals are joined only when both are
// literals.
#define TIMES R"("alku":"@ALKU@","loppu":"@LOPPU@",)"

// The raw strings keep their backslashes, so \n and \/ in them are the two-character JSON escapes
// that the program prints. The invalid_utf8 row is an ordinary literal instead, because it needs
// real bytes: each \xEF\xBF\xBD is one replacement character, put where the fixture has invalid
// input.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Records,
    testing::Values(
        RecordCase{"no_events.ics", "[]"}, RecordCase{"allday_in_window.ics", "[]"},
        RecordCase{"title_absent.ics", R"([{"otsikko":"Palaveri",)" TIMES
                                       R"("nimet":[],"osoitteet":[],"verkossa":false}])"},
        RecordCase{"title_empty.ics",
                   R"([{"otsikko":"",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":false}])"},
        // As libical writes an empty title back (Evolution's calendar.ics, the service's copies).
        RecordCase{"title_empty_rewritten.ics",
                   R"([{"otsikko":"",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":false}])"},
        RecordCase{"title_slash.ics", R"([{"otsikko":"A\/B",)" TIMES
                                      R"("nimet":[],"osoitteet":[],"verkossa":false}])"},
        RecordCase{"title_escapes.ics", R"([{"otsikko":"Line\nnext, and \"quoted\"\\",)" TIMES
                                        R"("nimet":[],"osoitteet":[],"verkossa":false}])"},
        RecordCase{"attendee_name_is_address.ics",
                   R"([{"otsikko":"S",)" TIMES
                   R"("nimet":[],"osoitteet":["ann@example.com"],"verkossa":false}])"},
        // https: no address; MAILTO: is a mailto URL (schemes ignore case); no CN: no name.
        RecordCase{
            "attendee_schemes.ics",
            R"([{"otsikko":"S",)" TIMES
            R"("nimet":["Bob","Doe, Carol"],"osoitteet":["carol@example.com"],"verkossa":false}])"},
        RecordCase{
            "attendee_capitals_percent.ics",
            R"([{"otsikko":"S",)" TIMES
            R"("nimet":["Dave"],"osoitteet":["Dave.Last%2Bx@Example.COM"],"verkossa":false}])"},
        RecordCase{"zoom_caps_in_location.ics",
                   R"([{"otsikko":"S",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":true}])"},
        RecordCase{"teams_only_in_url.ics",
                   R"([{"otsikko":"S",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":true}])"},
        RecordCase{"google_conference_property.ics",
                   R"([{"otsikko":"S",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":true}])"},
        RecordCase{"conference_property.ics",
                   R"([{"otsikko":"S",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":true}])"},
        RecordCase{"teams_link_property.ics",
                   R"([{"otsikko":"S",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":true}])"},
        RecordCase{"no_meeting_link.ics",
                   R"([{"otsikko":"S",)" TIMES R"("nimet":[],"osoitteet":[],"verkossa":false}])"},
        // Two meetings of one slot, told apart by their UIDs: both listed, in the file's order.
        RecordCase{"parallel_interviews.ics",
                   R"([{"otsikko":"Interview",)" TIMES
                   R"("nimet":["Liisa"],"osoitteet":["liisa@example.com"],"verkossa":false},)"
                   R"({"otsikko":"Interview",)" TIMES
                   R"("nimet":["Matti"],"osoitteet":["matti@example.com"],"verkossa":true}])"},
        RecordCase{"invalid_utf8.ics",
                   "[{\"otsikko\":\"Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok\"," TIMES
                   "\"nimet\":[\"J\xEF\xBF\xBDrg\"],\"osoitteet\":[\"j@example.com\"],"
                   "\"verkossa\":false}]"}),
    [](const testing::TestParamInfo<RecordCase>& info) {
        // Test names may hold only letters, digits and underscores, so the extension is cut off:
        // "title_slash.ics" becomes "title_slash". Two rows with the same fixture would clash.
        std::string name = info.param.fixture;
        return name.substr(0, name.find('.'));
    });

TEST_F(Home, OutputIsJsonThatPythonAccepts) {
    const long long now = nowSeconds();
    std::string bad = slurp(fs::path(CV_CAL_FIXTURES) / "records/invalid_utf8.ics");
    bad = replaceAll(bad, "@START@", icsTime(now + 60));
    bad = replaceAll(bad, "@END@", icsTime(now + 120));
    spit(vdir() / "bad.ics", bad);
    // The title is in iCalendar escapes, where \, is a comma and \n a line break, so Python must
    // see a tab, a plain comma, a slash and a line feed. The event starts 30 seconds before the
    // other one, which is why it is expected as d[0].
    addEvent("second", "Tab\tand \\, / \\n", now + 30, now + 90);
    const fs::path out = home / "out.json";
    spit(out, cvcal({"--hae"}).out);
    const Outcome check =
        run("/usr/bin/python3", {"-c",
                                 "import json,sys\n"
                                 "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                 "assert len(d)==2, d\n"
                                 "assert d[0]['otsikko']=='Tab\\tand , / \\n', d\n",
                                 out.string()});
    // A failed assertion, a parse error or a byte that is not valid UTF-8 makes Python exit with a
    // status other than 0, and its message is shown from the error stream.
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(run("/usr/bin/python3", {"-m", "json.tool", out.string()}).status, 0);
}

}  // namespace
