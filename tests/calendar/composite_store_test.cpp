// The store that merges backends, on scripted backends: the permission word over every kind
// of source, one failing backend among others, a meeting held by two sources, and the files a
// backend answers for.

#include <gtest/gtest.h>

#include <stdexcept>

#include "calendar/store/backend.h"

namespace cv::cal {

namespace {

struct Script {
    Access access = Access::none;
    bool fails = false;  // events() throws
    bool makesFirst = false;
    std::vector<Event> events;
    std::vector<std::filesystem::path> answersFor;  // added to the covered files
    std::vector<std::filesystem::path> skipsIfCovered;
    // What the backend saw.
    std::vector<std::filesystem::path> skipped;
    int madeFirst = 0;
};

std::vector<Script>* scripts = nullptr;
int backendSetsMade = 0;

class Scripted : public Backend {
  public:
    explicit Scripted(Script& script) : script(script) {}
    Access access() override {
        if (script.fails) throw std::runtime_error("backend down");
        return script.access;
    }
    bool makeFirstCalendar(std::optional<std::string>&) override {
        if (!script.makesFirst) return false;
        ++script.madeFirst;
        script.access = Access::readable;
        return true;
    }
    std::vector<Event> events(Instant, Instant, Covered& covered) override {
        if (script.fails) throw std::runtime_error("backend down");
        for (const auto& file : script.skipsIfCovered) {
            if (covered.contains(file)) script.skipped.push_back(file);
        }
        for (const auto& file : script.answersFor) covered.add(file);
        return script.events;
    }

  private:
    Script& script;
};

Script withAccess(Access access) {
    Script s;
    s.access = access;
    return s;
}
Script failing() {
    Script s;
    s.fails = true;
    return s;
}
Script makingFirst() {
    Script s;
    s.makesFirst = true;
    return s;
}
Script holding(std::vector<Event> events) {
    Script s;
    s.events = std::move(events);
    return s;
}

Event meeting(std::string title, Instant start, Instant end) {
    Event e;
    e.title = std::move(title);
    e.startDate = start;
    e.endDate = end;
    return e;
}

class CompositeStore : public testing::Test {
  protected:
    void SetUp() override { scripts = &backends; }
    void TearDown() override { scripts = nullptr; }
    std::vector<Script> backends;
};

TEST_F(CompositeStore, PermissionWordCountsEverySourceKind) {
    struct Case {
        std::vector<Access> kinds;
        int status;
    };
    using A = Access;
    const Case cases[] = {
        {{A::none, A::none, A::none}, notDetermined},
        {{A::none, A::readable, A::none}, fullAccess},
        {{A::unreadable, A::none, A::readable}, fullAccess},
        {{A::readable, A::unreadable}, fullAccess},
        {{A::none, A::unreadable, A::none}, denied},
        {{A::unreadable, A::unreadable}, denied},
        {{}, notDetermined},
    };
    for (const Case& c : cases) {
        backends.clear();
        for (const Access a : c.kinds) backends.push_back(withAccess(a));
        EXPECT_EQ(EventStore::authorizationStatus(), c.status);
    }
    // One that cannot be asked at all counts as none.
    backends = {failing(), withAccess(Access::unreadable)};
    EXPECT_EQ(EventStore::authorizationStatus(), denied);
    backends = {withAccess(Access::none), failing()};
    EXPECT_EQ(EventStore::authorizationStatus(), notDetermined);
}

TEST_F(CompositeStore, RequestMakesOneFirstCalendarOnlyWhenThereIsNoSource) {
    backends = {Script(), makingFirst(), makingFirst()};
    EventStore store;
    bool granted = false;
    store.requestFullAccess([&](bool g, std::optional<std::string>) { granted = g; });
    EXPECT_TRUE(granted);
    EXPECT_EQ(backends[1].madeFirst, 1);
    EXPECT_EQ(backends[2].madeFirst, 0);

    // A source of any kind, even one that cannot be read, means nothing is made.
    backends = {withAccess(Access::unreadable), makingFirst()};
    EventStore other;
    other.requestFullAccess([&](bool g, std::optional<std::string>) { granted = g; });
    EXPECT_FALSE(granted);
    EXPECT_EQ(backends[1].madeFirst, 0);
}

TEST_F(CompositeStore, MergesInStartOrderAndAFailingBackendHidesNothingElse) {
    Event allDay = meeting("Holiday", 100, 200);
    allDay.isAllDay = true;
    backends = {holding({meeting("Late", 500, 600), meeting("Early", 100, 150)}), failing(),
                holding({meeting("Middle", 300, 400), allDay})};
    EventStore store;
    std::vector<std::string> titles;
    for (const Event& e : store.events(0, 1000)) titles.push_back(*e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Early", "Holiday", "Middle", "Late"}));
}

TEST_F(CompositeStore, AMeetingHeldByTwoSourcesIsListedOnce) {
    Event untitled;
    untitled.startDate = 700;
    untitled.endDate = 800;
    backends = {holding({meeting("Review", 100, 200), untitled, meeting("Sync", 300, 400)}),
                holding({meeting("Review", 100, 200), untitled, meeting("Review", 100, 250),
                         meeting("Sync", 300, 400), meeting("Other", 300, 400)})};
    EventStore store;
    std::vector<std::string> listed;
    for (const Event& e : store.events(0, 1000)) {
        listed.push_back(e.title.value_or("-") + "@" + std::to_string(*e.startDate) + "-" +
                         std::to_string(*e.endDate));
    }
    // Same start, end and title is one meeting; any difference keeps both. Equal times are
    // listed by title, whichever source answered first.
    EXPECT_EQ(listed, (std::vector<std::string>{"Review@100-200", "Review@100-250", "Other@300-400",
                                                "Sync@300-400", "-@700-800"}));
}

// Copies of one meeting share its UID; two meetings in one slot (parallel interviews) do not,
// and both are listed, also from one source. An event without a UID is a copy of any other
// event of its slot.
TEST_F(CompositeStore, MeetingsOfOneSlotWithDifferentUidsAreListedApart) {
    auto with = [](Event e, const char* uid) {
        if (uid) e.uid = uid;
        return e;
    };
    backends = {
        holding({with(meeting("Interview", 100, 200), "i1"),
                 with(meeting("Interview", 100, 200), "i2"),
                 with(meeting("Standup", 300, 400), "s"), with(meeting("Lunch", 500, 600), nullptr),
                 with(meeting("Busy", 700, 800), nullptr)}),
        holding({with(meeting("Interview", 100, 200), "i2"),
                 with(meeting("Standup", 300, 400), nullptr),
                 with(meeting("Lunch", 500, 600), "lunch"),
                 with(meeting("Busy", 700, 800), nullptr)})};
    EventStore store;
    std::vector<std::string> listed;
    for (const Event& e : store.events(0, 1000)) {
        listed.push_back(*e.title + "@" + std::to_string(*e.startDate) + "/" + e.uid.value_or("-"));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"Interview@100/i1", "Interview@100/i2",
                                                "Standup@300/s", "Lunch@500/lunch", "Busy@700/-"}));
}

// Thunderbird keeps an empty title as none: an untitled meeting held by it and by another
// source is one meeting, listed with the title the other source kept, whichever answered
// first.
TEST_F(CompositeStore, AnEmptyTitleAndNoneAreOneSlot) {
    auto untitled = [](std::optional<std::string> title, const char* uid) {
        Event e;
        e.title = std::move(title);
        e.startDate = 100;
        e.endDate = 200;
        if (uid) e.uid = uid;
        return e;
    };
    for (const bool emptyFirst : {true, false}) {
        SCOPED_TRACE(emptyFirst);
        std::vector<Event> empty = {untitled(std::string(), "u"), untitled(std::string(), "v")};
        std::vector<Event> none = {untitled(std::nullopt, "u"), untitled(std::nullopt, nullptr)};
        backends.clear();
        backends.push_back(holding(emptyFirst ? empty : none));
        backends.push_back(holding(emptyFirst ? none : empty));
        EventStore store;
        std::vector<std::string> listed;
        for (const Event& e : store.events(0, 1000)) {
            listed.push_back((e.title ? "'" + *e.title + "'" : std::string("none")) + "/" +
                             e.uid.value_or("-"));
        }
        EXPECT_EQ(listed, (std::vector<std::string>{"''/u", "''/v"}));
    }
}

TEST_F(CompositeStore, LaterBackendsSkipTheFilesAnEarlierOneAnsweredFor) {
    const std::filesystem::path file = "/tmp/cvcal-composite/../cvcal-composite/a/calendar.ics";
    backends = {Script(), Script()};
    backends[0].answersFor = {file};
    backends[1].skipsIfCovered = {"/tmp/cvcal-composite/a/calendar.ics",
                                  "/tmp/cvcal-composite/b/calendar.ics"};
    EventStore store;
    store.events(0, 1000);
    EXPECT_EQ(backends[1].skipped,
              (std::vector<std::filesystem::path>{"/tmp/cvcal-composite/a/calendar.ics"}));
}

TEST_F(CompositeStore, EmptyOrReversedWindowAsksNoBackend) {
    backends = {failing()};
    EventStore store;
    EXPECT_TRUE(store.events(10, 10).empty());
    EXPECT_TRUE(store.events(10, 5).empty());
}

// The status and the open store's events come from one set of backends, so that a fetch finds
// its sources once; with no store open, each status asks a set of its own.
TEST_F(CompositeStore, TheStatusAsksTheOpenStoresBackends) {
    backends = {withAccess(Access::readable)};
    backendSetsMade = 0;
    {
        EventStore store;
        EXPECT_EQ(EventStore::authorizationStatus(), fullAccess);
        store.events(0, 1000);
        EXPECT_EQ(backendSetsMade, 1);
    }
    EXPECT_EQ(EventStore::authorizationStatus(), fullAccess);
    EXPECT_EQ(backendSetsMade, 2);
}

}  // namespace

std::vector<std::unique_ptr<Backend>> makeBackends() {
    ++backendSetsMade;
    std::vector<std::unique_ptr<Backend>> all;
    for (Script& s : *scripts) all.push_back(std::make_unique<Scripted>(s));
    return all;
}

}  // namespace cv::cal
