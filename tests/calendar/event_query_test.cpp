// The window, the record rules and the online test of the fetch mode, on events built here.

#include "calendar/event_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using cv::cal::Event;
using cv::cal::Participant;

// One row of the window test. The expected end is kept as a signed distance from now in seconds;
// the start needs no column because it does not depend on the hours.
struct WindowCase {
    std::optional<double> hours;
    cv::cal::Instant ahead;  // end - now
};

class Window : public testing::TestWithParam<WindowCase> {};

TEST_P(Window, EndsHoursAheadAndStartsTwelveHoursBack) {
    const cv::cal::Instant now = 1714635000;
    const cv::cal::Window w = cv::cal::windowFor(now, GetParam().hours);
    // 43200 is 12 * 3600. The start stays there whatever the hours are, so the row with -20 hours
    // puts the end at now - 72000, which is 28800 seconds before the start.
    EXPECT_EQ(w.start, now - 43200);
    EXPECT_EQ(w.end, now + GetParam().ahead);
}

constexpr double inf = std::numeric_limits<double>::infinity();
// 36525 days of 86400 seconds. The value does not fit in 32 bits, so Instant has to be wider than
// that.
constexpr cv::cal::Instant century = 3155760000;

// No number means 48 hours ahead (172800). Zero is a number like the others: its window ends at
// now and does not fall back to the 48 hours. Fractions count too, 1.5 hours giving 5400 seconds.
INSTANTIATE_TEST_SUITE_P(
    Hours, Window,
    testing::Values(WindowCase{std::nullopt, 172800}, WindowCase{24.0, 86400},
                    WindowCase{1.5, 5400}, WindowCase{-2.0, -7200}, WindowCase{0.0, 0},
                    WindowCase{-20.0, -72000},  // end before start is kept
                    // Not finite: as if no number was given. Huge: held to a century.
                    WindowCase{inf, 172800}, WindowCase{-inf, 172800},
                    WindowCase{std::nan(""), 172800}, WindowCase{1e300, century},
                    WindowCase{-1e300, -century}));

TEST(IsoDate, WholeSecondsInUtc) {
    EXPECT_EQ(cv::cal::isoDate(1714635000), "2024-05-02T07:30:00Z");
    EXPECT_EQ(cv::cal::isoDate(0), "1970-01-01T00:00:00Z");
    // The last day of February 2000, a leap day because 2000 is divisible by 400.
    EXPECT_EQ(cv::cal::isoDate(951782400), "2000-02-29T00:00:00Z");
}

TEST(LowerCase, UsesUnicodeMapping) {
    const cv::cal::LowerCase lowerCase;
    EXPECT_EQ(lowerCase("ZOOM.US"), "zoom.us");
    // The last letter is expected as σ, not the word-final ς: each character is mapped without
    // regard to its place in the word.
    EXPECT_EQ(lowerCase("ÄÖÅ ΣΑΣ"), "äöå σασ");
    // KELVIN SIGN lowers to an ASCII k; capital I with dot to i and a combining dot.
    EXPECT_EQ(lowerCase("\xE2\x84\xAA"), "k");
    // Two bytes become three here, so the result can be longer than the input.
    EXPECT_EQ(lowerCase("\xC4\xB0"), "i\xCC\x87");
    // The byte FF cannot occur in UTF-8; it passes through while the letters around it are still
    // lowered. The literals are split because B is a hex digit and would otherwise be read as part
    // of the \x escape.
    EXPECT_EQ(lowerCase("A\xFF"
                        "B"),
              "a\xFF"
              "b");
}

// One event reduced to the three texts that are searched, with {} leaving a text unset. The name
// becomes part of the test's name, so it must be unique and made of characters gtest accepts.
struct OnlineCase {
    const char* name;
    std::optional<std::string> location, notes, url;
    bool online;
};

class Online : public testing::TestWithParam<OnlineCase> {};

TEST_P(Online, FindsMeetingHosts) {
    Event e;
    e.location = GetParam().location;
    e.notes = GetParam().notes;
    e.url = GetParam().url;
    EXPECT_EQ(cv::cal::isOnline(e, cv::cal::LowerCase()), GetParam().online);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Online,
    testing::Values(
        OnlineCase{"ZoomInCapitalsInLocation", "https://EXAMPLE.ZOOM.US/j/123", {}, {}, true},
        OnlineCase{"TeamsOnlyInUrl", {}, {}, "https://teams.microsoft.com/l/meetup-join/x", true},
        OnlineCase{"MeetInNotes", {}, "Join: meet.google.com/abc-defg-hij", {}, true},
        OnlineCase{"Webex", "https://acme.webex.com/meet/x", {}, {}, true},
        OnlineCase{"NoneOfTheFour", "Room 4", "Agenda", "https://example.com/zoom", false},
        OnlineCase{"NothingAtAll", {}, {}, {}, false},
        // The parts are joined with spaces, so a host split across two does not count.
        OnlineCase{"SplitAcrossParts", "zoom", ".us", {}, false},
        OnlineCase{"KelvinSignIsNotAnotherLetter",
                   "\xE2\x84\xAA"
                   "eet.google.com",
                   {},
                   {},
                   false}),
    [](const testing::TestParamInfo<OnlineCase>& info) { return info.param.name; });

// Names and addresses are filtered separately, so the two lists cannot be paired by index: these
// seven participants give five names and four addresses. Bob has only an address, Dave and Eve
// only a name.
TEST(Attendees, NamesWithoutAtAndMailtoAddresses) {
    Event e;
    e.attendees = std::vector<Participant>{
        {"Ann Example", "mailto:Ann.Example%40x@Example.COM"},
        {"bob@example.com", "mailto:bob@example.com"},  // an address as name: no name
        {std::nullopt, "mailto:carol@example.com"},
        {"Dave", "https://example.com/dave"},  // not mailto: no address
        {"Eve", "MAILTO:eve@example.com"},     // prefix must be lower case
        {"", "tel:+358"},                      // empty name stays
        {"Ann Example", "mailto:"},            // duplicates and empty rest stay
    };
    EXPECT_EQ(cv::cal::attendeeNames(e),
              (std::vector<std::string>{"Ann Example", "Dave", "Eve", "", "Ann Example"}));
    // Only the prefix is cut off. The rest keeps its case and its %40 undecoded, and a bare
    // "mailto:" leaves an empty string in the list.
    EXPECT_EQ(cv::cal::attendeeAddresses(e),
              (std::vector<std::string>{"Ann.Example%40x@Example.COM", "bob@example.com",
                                        "carol@example.com", ""}));
}

TEST(Attendees, NoneGiveEmptyLists) {
    Event e;
    EXPECT_TRUE(cv::cal::attendeeNames(e).empty());
    EXPECT_TRUE(cv::cal::attendeeAddresses(e).empty());
}

// An event from 07:30 to 08:30 UTC on 2 May 2024. A title of nullopt stays missing, which the
// records treat differently from an empty one.
Event timed(std::optional<std::string> title) {
    Event e;
    e.title = std::move(title);
    e.startDate = 1714635000;
    e.endDate = 1714638600;
    return e;
}

// A missing title is written as "Palaveri", and missing attendees as empty arrays, so all six keys
// are present in both records. The slash in the title comes out escaped as \/.
TEST(Records, SixKeysInStoreOrder) {
    Event second = timed("A/B");
    second.attendees = std::vector<Participant>{{"Ann", "mailto:ann@example.com"}};
    second.url = "https://meet.google.com/x";
    EXPECT_EQ(
        cv::cal::recordsJson({timed(std::nullopt), second}),
        R"([{"otsikko":"Palaveri","alku":"2024-05-02T07:30:00Z","loppu":"2024-05-02T08:30:00Z",)"
        R"("nimet":[],"osoitteet":[],"verkossa":false},)"
        R"({"otsikko":"A\/B","alku":"2024-05-02T07:30:00Z","loppu":"2024-05-02T08:30:00Z",)"
        R"("nimet":["Ann"],"osoitteet":["ann@example.com"],"verkossa":true}])");
}

TEST(Records, LeavesOutAllDayAndUntimedEvents) {
    Event allDay = timed("Holiday");
    allDay.isAllDay = true;
    Event noStart = timed("No start");
    noStart.startDate.reset();
    Event noEnd = timed("No end");
    noEnd.endDate.reset();
    EXPECT_EQ(cv::cal::recordsJson({}), "[]");
    EXPECT_EQ(cv::cal::recordsJson({allDay, noStart, noEnd}), "[]");
    // The kept event stands between two that are left out, so a comma written for a skipped event
    // would show. The 15 characters compared reach just past the empty title, which must stay
    // empty and not become "Palaveri".
    const std::string one = cv::cal::recordsJson({allDay, timed(""), noEnd});
    EXPECT_EQ(one.substr(0, 15), R"([{"otsikko":"",)");
    EXPECT_EQ(one.find("Holiday"), std::string::npos);
}

}  // namespace
