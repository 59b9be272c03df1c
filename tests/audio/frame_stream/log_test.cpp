/*
 * Checks that cv::log writes the prefix, the message byte for byte and one newline to standard
 * error, also for empty and non-ASCII messages; a newline inside the message gets no second
 * prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "audio/frame_stream.h"

namespace {

TEST(Log, OneLinePrefixedWithTheProgramNameAndTheMessageAsIs) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"", "cvaudio: \n"},
        {"\xC3\xA4", "cvaudio: \xC3\xA4\n"},
        {"koneen ääni: ulostulolaite vaihtui",
         "cvaudio: koneen \xC3\xA4\xC3\xA4ni: ulostulolaite vaihtui\n"},
        {"two\nlines", "cvaudio: two\nlines\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        cv::log(c.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

}  // namespace
