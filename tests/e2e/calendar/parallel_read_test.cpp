// The store reads a vdir's files on several threads; this suite also runs under
// ThreadSanitizer, where a race makes the program end with status 66.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/calendar/home.h"

namespace {

using namespace cv::cal::test;

using CalendarParallelRead = Home;

TEST_F(CalendarParallelRead, ManyFilesComeOutInTimeOrder) {
    // Enough files for the store to read them on several threads.
    const long long now = nowSeconds() / 60 * 60;
    const int count = 900;
    // Zones without summer time, so the local times below hold all year; the threads meet
    // in libical's zone table.
    const std::pair<const char*, long long> zones[] = {
        {"Asia/Tokyo", 9 * 3600}, {"America/Phoenix", -7 * 3600}, {"Asia/Kolkata", 19800}};
    for (int i = 0; i < count; ++i) {
        const long long start = now + 60 * ((i * 7919) % count);  // scattered over the files
        // Appended, not "e" + ...: GCC 12 at -O3 takes that insert for an overlapping copy.
        const std::string name = std::string("e").append(std::to_string(i));
        if (i % 4 == 3) {
            addEvent(name, name, start, start + 60);
            continue;
        }
        const auto& [tzid, offset] = zones[i % 4];
        auto local = [&](long long t) { return stamp(t + offset, "%Y%m%dT%H%M%S"); };
        spit(vdir() / (name + ".ics"), "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:" + name +
                                           "\nSUMMARY:" + name + "\nDTSTART;TZID=" + tzid + ":" +
                                           local(start) + "\nDTEND;TZID=" + tzid + ":" +
                                           local(start + 60) + "\nEND:VEVENT\nEND:VCALENDAR\n");
    }
    const Outcome r = cvcal({"--hae"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> starts;
    for (auto p = r.out.find("\"alku\":\""); p != std::string::npos;
         p = r.out.find("\"alku\":\"", p + 1)) {
        starts.push_back(r.out.substr(p + 8, 20));
    }
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    EXPECT_EQ(starts.front(), isoTime(now));
    EXPECT_EQ(starts.back(), isoTime(now + 60 * (count - 1)));
}

}  // namespace
