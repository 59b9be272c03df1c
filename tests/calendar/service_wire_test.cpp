// The messages between the calendar service's child process and the program.

#include "calendar/store/eds/service_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::cal::eds {
namespace {

// Text with a NUL and the lines of a calendar: the wire carries it byte for byte.
const std::string components =
    std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Palaveri \0 with a NUL", 44) +
    "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Messages arrive in pieces of any size, several in one read: each comes out whole, in order.
TEST(ServiceWire, MessagesComeOutWholeWhateverThePieces) {
    // Four messages go through: an access answer, a list, a calendar with its text, and an end.
    // The list has one entry with an empty copy, so an empty string must survive the trip too.
    Message answer;
    answer.kind = Message::access;
    answer.answer = Access::readable;
    Message list;
    list.kind = Message::calendars;
    list.listed = {{"caldav-1", "/home/u/.cache/evolution/calendar/caldav-1/cache.db"},
                   {"system-calendar", ""}};
    Message read;
    read.kind = Message::calendar;
    read.uid = "system-calendar";
    read.components = components;
    read.covered = {"/home/u/.local/share/evolution/calendar/system/calendar.ics"};
    // Left as constructed: the last check expects a default Message to carry the kind done.
    Message done;
    const std::string bytes = encode(answer) + encode(list) + encode(read) + encode(done);
    // One byte at a time cuts inside each field, seven cuts inside the eight-byte size in front,
    // and the full length delivers all four messages in one read.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size()}) {
        SCOPED_TRACE(piece);
        std::string pending;
        std::vector<Message> got;
        bool malformed = false;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            pending += bytes.substr(at, piece);
            while (auto m = takeMessage(pending, malformed)) got.push_back(std::move(*m));
            // An incomplete message gives no value and leaves malformed false; that is how a
            // caller tells waiting for more bytes from a refusal.
            ASSERT_FALSE(malformed);
        }
        // takeMessage removes from pending the bytes it used, so nothing may remain after the last
        // message.
        EXPECT_TRUE(pending.empty());
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].kind, Message::access);
        EXPECT_EQ(got[0].answer, Access::readable);
        EXPECT_EQ(got[1].kind, Message::calendars);
        ASSERT_EQ(got[1].listed.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(got[1].listed[i].uid, list.listed[i].uid);
            EXPECT_EQ(got[1].listed[i].copy, list.listed[i].copy);
        }
        EXPECT_EQ(got[2].kind, Message::calendar);
        EXPECT_EQ(got[2].uid, read.uid);
        EXPECT_EQ(got[2].components, components);
        EXPECT_EQ(got[2].covered, read.covered);
        EXPECT_EQ(got[3].kind, Message::done);
    }
}

// A message whose frame or body cannot be ours is refused, never read past its end.
TEST(ServiceWire, BytesThatCannotBeAMessageAreRefused) {
    Message read;
    read.kind = Message::calendar;
    read.uid = "caldav-1";
    read.components = components;
    const std::string good = encode(read);
    // A frame begins with its body's length, eight bytes in the machine's own order. Only that
    // number is overwritten; the body stays as it was.
    auto withSize = [](std::string bytes, std::uint64_t size) {
        bytes.replace(0, sizeof size, reinterpret_cast<const char*>(&size), sizeof size);
        return bytes;
    };
    std::string shortBody = good.substr(0, good.size() - 3);
    // In the cut body the size is made to match what is left, so the frame is whole and only a
    // field inside runs short. A size of 2^40 must be refused at once: waiting for the rest would
    // leave malformed false.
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
