// The messages between the calendar service's child process and the program.

#include "calendar/store/eds/service_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::cal::eds {
namespace {

Event full() {
    Event e;
    e.title = std::string("Palaveri \0 with a NUL", 21);
    e.startDate = -86400;
    e.endDate = 4102444800;
    e.isAllDay = true;
    e.attendees = std::vector<Participant>{{"Doe, Jane", "mailto:jane@example.com"},
                                           {std::nullopt, "urn:uuid:1"}};
    e.location = "";
    e.notes = "https://zoom.us/j/1";
    e.uid = "u@example.com";
    return e;
}

void expectSame(const Event& a, const Event& b) {
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.startDate, b.startDate);
    EXPECT_EQ(a.endDate, b.endDate);
    EXPECT_EQ(a.isAllDay, b.isAllDay);
    ASSERT_EQ(a.attendees.has_value(), b.attendees.has_value());
    if (a.attendees) {
        ASSERT_EQ(a.attendees->size(), b.attendees->size());
        for (std::size_t i = 0; i < a.attendees->size(); ++i) {
            EXPECT_EQ((*a.attendees)[i].name, (*b.attendees)[i].name);
            EXPECT_EQ((*a.attendees)[i].url, (*b.attendees)[i].url);
        }
    }
    EXPECT_EQ(a.location, b.location);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.url, b.url);
    EXPECT_EQ(a.uid, b.uid);
}

// Messages arrive in pieces of any size, several in one read: each comes out whole, in order.
TEST(ServiceWire, MessagesComeOutWholeWhateverThePieces) {
    Message answer;
    answer.kind = Message::access;
    answer.answer = Access::readable;
    Message read;
    read.kind = Message::calendar;
    read.events = {full(), Event{}};
    read.covered = {"/home/u/.local/share/evolution/calendar/system/calendar.ics"};
    Message done;
    const std::string bytes = encode(answer) + encode(read) + encode(done);
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size()}) {
        SCOPED_TRACE(piece);
        std::string pending;
        std::vector<Message> got;
        bool malformed = false;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            pending += bytes.substr(at, piece);
            while (auto m = takeMessage(pending, malformed)) got.push_back(std::move(*m));
            ASSERT_FALSE(malformed);
        }
        EXPECT_TRUE(pending.empty());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].kind, Message::access);
        EXPECT_EQ(got[0].answer, Access::readable);
        EXPECT_EQ(got[1].kind, Message::calendar);
        EXPECT_EQ(got[1].covered, read.covered);
        ASSERT_EQ(got[1].events.size(), 2u);
        expectSame(got[1].events[0], read.events[0]);
        expectSame(got[1].events[1], Event{});
        EXPECT_EQ(got[2].kind, Message::done);
    }
}

// A message whose frame or body cannot be ours is refused, never read past its end.
TEST(ServiceWire, BytesThatCannotBeAMessageAreRefused) {
    Message read;
    read.kind = Message::calendar;
    read.events = {full()};
    const std::string good = encode(read);
    auto withSize = [](std::string bytes, std::uint64_t size) {
        bytes.replace(0, sizeof size, reinterpret_cast<const char*>(&size), sizeof size);
        return bytes;
    };
    std::string shortBody = good.substr(0, good.size() - 3);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty frame", withSize(good, 0)},
        {"frame beyond any message", withSize(good, std::uint64_t(1) << 40)},
        {"body cut inside a field", withSize(shortBody, shortBody.size() - 8)},
        {"bytes left over in the body", withSize(good + "x", good.size() - 8 + 1)},
        {"unknown kind", withSize(std::string(8, '\0') + "Z", 1)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        std::string pending = bytes;
        bool malformed = false;
        EXPECT_FALSE(takeMessage(pending, malformed).has_value());
        EXPECT_TRUE(malformed);
    }
}

}  // namespace
}  // namespace cv::cal::eds
