// Recurrence and time-zone handling of the iCalendar backend, one small fixture per case.

#include "calendar/store/ics/calendar_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/event_query.h"

namespace {

using cv::cal::Event;
using cv::cal::Instant;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CV_CAL_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Instant at(const char* iso) {
    std::tm tm{};
    strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return timegm(&tm);
}

// "title start end", all-day events marked, sorted by start.
std::vector<std::string> lines(std::vector<Event> events) {
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.startDate < b.startDate; });
    std::vector<std::string> out;
    for (const Event& e : events) {
        out.push_back(e.title.value_or("-") + " " + cv::cal::isoDate(e.startDate.value_or(0)) +
                      " " + cv::cal::isoDate(e.endDate.value_or(0)) +
                      (e.isAllDay ? " all-day" : ""));
    }
    return out;
}

struct Case {
    const char* fixture;
    const char* from;
    const char* to;
    std::vector<std::string> expected;
};

class IcsEvents : public testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        // Floating times are local: fix the zone they are read in.
        setenv("TZ", "America/New_York", 1);
        tzset();
        cv::cal::ics::prepareLibrary();
    }
};

TEST_P(IcsEvents, InstancesInWindow) {
    const Case& c = GetParam();
    cv::cal::ics::ZoneDatabase zones;
    EXPECT_EQ(lines(cv::cal::ics::eventsOfText(fixture(c.fixture), at(c.from), at(c.to), zones)),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, IcsEvents,
    testing::Values(
        // 10:00 in Helsinki is 08:00Z before the change to summer time on 31 March, 07:00Z after.
        Case{"rrule_weekly_tzid_dst.ics",
             "2024-03-01T00:00:00Z",
             "2024-04-30T00:00:00Z",
             {"Weekly 2024-03-21T08:00:00Z 2024-03-21T09:00:00Z",
              "Weekly 2024-03-28T08:00:00Z 2024-03-28T09:00:00Z",
              "Weekly 2024-04-04T07:00:00Z 2024-04-04T08:00:00Z"}},
        // A time the clocks skip is read with the offset from before the change; a time they
        // pass twice is its first occurrence (summer time). The series' middle day is the skip.
        Case{"tzid_dst_gap_and_overlap.ics",
             "2027-01-01T00:00:00Z",
             "2027-12-31T00:00:00Z",
             {"GapNewYork 2027-03-14T07:30:00Z 2027-03-14T08:00:00Z",
              "Daily 2027-03-27T01:30:00Z 2027-03-27T01:45:00Z",
              "GapHelsinki 2027-03-28T01:15:00Z 2027-03-28T02:00:00Z",
              "Daily 2027-03-28T01:30:00Z 2027-03-28T01:45:00Z",
              "Daily 2027-03-29T00:30:00Z 2027-03-29T00:45:00Z",
              "OverlapHelsinki 2027-10-31T00:30:00Z 2027-10-31T02:00:00Z",
              "OverlapNewYork 2027-11-07T05:30:00Z 2027-11-07T07:30:00Z"}},
        // The file's own VTIMEZONE (+05:00) wins over the system zone of the same name.
        Case{"tz_vtimezone_wins.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Own 2024-05-02T05:00:00Z 2024-05-02T05:30:00Z"}},
        // One EXDATE in UTC, one in the event's zone: both remove their instance.
        Case{"exdate_utc_and_tzid.ics",
             "2024-04-01T00:00:00Z",
             "2024-06-01T00:00:00Z",
             {"Daily 2024-05-01T07:00:00Z 2024-05-01T07:30:00Z",
              "Daily 2024-05-03T07:00:00Z 2024-05-03T07:30:00Z",
              "Daily 2024-05-05T07:00:00Z 2024-05-05T07:30:00Z"}},
        // A date-only EXDATE means that day in Auckland, where the instance is on 2 May,
        // although in UTC it falls on 1 May.
        Case{"exdate_date_near_midnight.ics",
             "2024-04-01T00:00:00Z",
             "2024-06-01T00:00:00Z",
             {"Late 2024-04-30T12:30:00Z 2024-04-30T13:00:00Z",
              "Late 2024-05-02T12:30:00Z 2024-05-02T13:00:00Z"}},
        // An instance from April moved into the window is found by its new time.
        Case{"rrule_recuid_moved_in.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Moved 2024-05-02T15:00:00Z 2024-05-02T16:00:00Z"}},
        // RANGE=THISANDFUTURE changes its instance and every later one (RFC 5545 3.8.4.4):
        // shifted by two hours, to half an hour, under its title; a later override of one
        // instance still replaces that one.
        Case{"rrule_range_thisandfuture.ics",
             "2024-04-30T00:00:00Z",
             "2024-05-10T00:00:00Z",
             {"Before 2024-05-01T09:00:00Z 2024-05-01T10:00:00Z",
              "Before 2024-05-02T09:00:00Z 2024-05-02T10:00:00Z",
              "Later 2024-05-03T11:00:00Z 2024-05-03T11:30:00Z",
              "Own 2024-05-04T15:00:00Z 2024-05-04T16:00:00Z",
              "Later 2024-05-05T11:00:00Z 2024-05-05T11:30:00Z"}},
        // The same, its shift bringing an instance from outside into the window.
        Case{"rrule_range_thisandfuture.ics",
             "2024-05-05T10:30:00Z",
             "2024-05-06T00:00:00Z",
             {"Later 2024-05-05T11:00:00Z 2024-05-05T11:30:00Z"}},
        // Floating times of a calendar with X-WR-TIMEZONE are in that zone (Berlin, CEST);
        // its dates stay the user's days, its zoned times their own.
        Case{"x_wr_timezone_floating.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-05T00:00:00Z",
             {"Zoned 2024-05-02T01:00:00Z 2024-05-02T02:00:00Z",
              "Floating 2024-05-02T08:00:00Z 2024-05-02T08:30:00Z",
              "Day 2024-05-03T04:00:00Z 2024-05-04T04:00:00Z all-day"}},
        // An instance moved out of the window leaves no trace in it.
        Case{"rrule_recuid_moved_out.ics",
             "2024-04-30T00:00:00Z",
             "2024-05-10T00:00:00Z",
             {"Series 2024-05-09T09:00:00Z 2024-05-09T10:00:00Z"}},
        Case{"rrule_recuid_replaced.ics",
             "2024-04-30T00:00:00Z",
             "2024-05-10T00:00:00Z",
             {"Changed 2024-05-02T09:30:00Z 2024-05-02T10:30:00Z",
              "Series 2024-05-09T09:00:00Z 2024-05-09T10:00:00Z"}},
        Case{"recuid_orphan.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Orphan 2024-05-02T09:00:00Z 2024-05-02T10:00:00Z"}},
        Case{"rrule_recuid_cancelled.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-04T00:00:00Z",
             {"Series 2024-05-01T09:00:00Z 2024-05-01T10:00:00Z",
              "Series 2024-05-03T09:00:00Z 2024-05-03T10:00:00Z"}},
        // Floating 10:00 is 10:00 in New York (summer time, UTC-4).
        Case{"event_dt_floating.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Floating 2024-05-02T14:00:00Z 2024-05-02T15:00:00Z"}},
        // DTSTART on a Monday counts although the rule names Wednesdays.
        Case{"rrule_dtstart_not_in_rule.ics",
             "2024-04-01T00:00:00Z",
             "2024-06-01T00:00:00Z",
             {"Odd 2024-04-29T10:00:00Z 2024-04-29T10:30:00Z",
              "Odd 2024-05-01T10:00:00Z 2024-05-01T10:30:00Z",
              "Odd 2024-05-08T10:00:00Z 2024-05-08T10:30:00Z"}},
        // UNTIL as a date includes the whole of that day.
        Case{"rrule_until_date.ics",
             "2024-04-01T00:00:00Z",
             "2024-06-01T00:00:00Z",
             {"Until 2024-05-01T20:00:00Z 2024-05-01T20:30:00Z",
              "Until 2024-05-02T20:00:00Z 2024-05-02T20:30:00Z",
              "Until 2024-05-03T20:00:00Z 2024-05-03T20:30:00Z"}},
        // A UTC UNTIL compares as an instant: 20:00 in New York on 2 May is past 23:00Z.
        Case{"rrule_tzid_until_utc.ics",
             "2024-04-01T00:00:00Z",
             "2024-06-01T00:00:00Z",
             {"UntilUtc 2024-05-02T00:00:00Z 2024-05-02T01:00:00Z"}},
        Case{"tz_windows_format.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Outlook 2024-05-02T08:00:00Z 2024-05-02T09:00:00Z"}},
        Case{"tz_prefixed_tzid.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Prefixed 2024-05-02T08:00:00Z 2024-05-02T09:00:00Z"}},
        // RDATE as a period keeps its own length; as a time, the event's.
        Case{"rdate_period_and_time.ics",
             "2024-04-01T00:00:00Z",
             "2024-06-01T00:00:00Z",
             {"Extra 2024-05-01T09:00:00Z 2024-05-01T10:00:00Z",
              "Extra 2024-05-03T12:00:00Z 2024-05-03T14:00:00Z",
              "Extra 2024-05-05T09:00:00Z 2024-05-05T10:00:00Z"}},
        // DTSTART alone is a moment; it belongs to a window that starts at it...
        Case{"event_dtstart_only.ics",
             "2024-05-02T09:00:00Z",
             "2024-05-02T10:00:00Z",
             {"Moment 2024-05-02T09:00:00Z 2024-05-02T09:00:00Z"}},
        // ...but not to one that ends at it.
        Case{"event_dtstart_only.ics", "2024-05-02T08:00:00Z", "2024-05-02T09:00:00Z", {}},
        // An event ending as the window starts does not touch it.
        Case{"tz_windows_format.ics", "2024-05-02T09:00:00Z", "2024-05-02T12:00:00Z", {}},
        Case{"tz_windows_format.ics",
             "2024-05-02T08:59:59Z",
             "2024-05-02T12:00:00Z",
             {"Outlook 2024-05-02T08:00:00Z 2024-05-02T09:00:00Z"}},
        // Zones 14 hours ahead and 11 behind UTC, a weekly series begun four years earlier:
        // found to the minute at the window's edges.
        Case{"tz_far_offsets.ics",
             "2024-05-01T19:59:00Z",
             "2024-05-01T21:01:00Z",
             {"FarEast 2024-05-01T19:00:00Z 2024-05-01T20:00:00Z",
              "FarWest 2024-05-01T21:00:00Z 2024-05-01T22:00:00Z"}},
        Case{"tz_far_offsets.ics", "2024-05-01T20:00:00Z", "2024-05-01T21:00:00Z", {}},
        Case{"event_no_dtstart.ics", "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z", {}},
        Case{"event_allday.ics",
             "2024-05-01T00:00:00Z",
             "2024-05-03T00:00:00Z",
             {"Holiday 2024-05-02T04:00:00Z 2024-05-03T04:00:00Z all-day"}},
        Case{"broken_not_ical.ics", "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z", {}},
        // A window that ends before it starts holds nothing.
        Case{"tz_windows_format.ics", "2024-05-03T00:00:00Z", "2024-05-01T00:00:00Z", {}}),
    [](const testing::TestParamInfo<Case>& info) {
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.')) + "_" + std::to_string(info.index);
        return name;
    });

}  // namespace
