// The "--koe" mode of the built program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/frame_reader.h"
#include "tools/signal_measure.h"

namespace {

using cv::test::run;

std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), CVAUDIO_PATH);
    return args;
}

struct ToneCase {
    std::vector<std::string> args;
    std::size_t samples;  // per frame; 0: nothing written at all
};

// Every case ends with status 0 and nothing on standard error.
const ToneCase kToneCases[] = {
    {{"--koe"}, 16000},
    {{"--koe", "0.5"}, 8000},
    {{"--koe", "1e-3"}, 16},
    {{"--koe", "0x1p-4"}, 1000},
    {{"--koe", "abc"}, 16000},
    {{"--koe", " 2"}, 16000},
    {{"--koe", "2 "}, 16000},
    {{"--koe", "2,5"}, 16000},
    {{"--koe", "0"}, 0},
    {{"--koe", "0.00003"}, 0},
    {{"--koe", "-0.00005"}, 0},
    {{"--lupa", "--koe"}, 16000},
    {{"--koe", "2", "--lupa"}, 32000},
    {{"x", "--koe", "0.5", "--koe", "2"}, 8000},
    // Durations beyond what one frame can carry, or not finite: nothing, status 0.
    {{"--koe", "inf"}, 0},
    {{"--koe", "-inf"}, 0},
    {{"--koe", "nan"}, 0},
    {{"--koe", "-1"}, 0},
    {{"--koe", "1e300"}, 0},
    {{"--koe", "268435.456"}, 0},  // 2^32 samples: one more than a frame holds
};

TEST(ToneMode, DurationsAndFrames) {
    for (const ToneCase& c : kToneCases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        const auto r = run(withProgram(c.args));
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        if (c.samples == 0) {
            EXPECT_EQ(r.out.size(), 0u);
            continue;
        }
        const auto parsed = cv::frames::parse(r.out);
        ASSERT_EQ(parsed.frames.size(), 2u);
        EXPECT_EQ(parsed.truncatedBytes, 0u);
        EXPECT_EQ(parsed.frames[0].kind, 'S');
        EXPECT_EQ(parsed.frames[1].kind, 'M');
        EXPECT_EQ(parsed.frames[0].samples.size(), c.samples);
        EXPECT_TRUE(parsed.frames[0].samples == parsed.frames[1].samples);
    }
}

// The program's own name is an argument like any other.
TEST(ToneMode, ProgramPathCountsAsAnArgument) {
    cv::test::RunOptions options;
    options.argv0 = "--koe";
    const auto r = run({CVAUDIO_PATH, "0.5"}, options);
    EXPECT_EQ(r.exitStatus, 0);
    const auto parsed = cv::frames::parse(r.out);
    ASSERT_EQ(parsed.frames.size(), 2u);
    EXPECT_EQ(parsed.frames[0].samples.size(), 8000u);
}

TEST(ToneMode, SamplesAreTheSineOfTheFormula) {
    const auto r = run(withProgram({"--koe"}));
    const auto parsed = cv::frames::parse(r.out);
    ASSERT_EQ(parsed.frames.size(), 2u);
    const auto& s = parsed.frames[0].samples;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const float expected = static_cast<float>(
            std::sin(static_cast<double>(i) * 2764.601535159018 / 16000.0) * 0.1);
        ASSERT_EQ(s[i], expected) << "sample " << i;
    }
    EXPECT_NEAR(s[1], 0.017192909, 5e-10);
    EXPECT_NEAR(cv::signal::dominantFrequency(s, 16000), 440.0, 0.5);
    EXPECT_NEAR(cv::signal::peak(s), 0.1, 1e-6);
}

TEST(ToneMode, FirstBytesOfAShortTone) {
    const auto r = run(withProgram({"--koe", "1e-4"}));  // 1.6 samples: one
    ASSERT_EQ(r.out.size(), 18u);
    const unsigned char expected[18] = {0x53, 1, 0, 0, 0, 0, 0, 0, 0, 0x4D, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(r.out.data(), expected, sizeof expected), 0);
}

// A host that stops reading after a few bytes: the program ends at once with status 0, silently.
TEST(ToneMode, ReaderClosingThePipeEndsWithStatusZero) {
    cv::test::RunOptions options;
    options.closeStdoutAfter = 10;
    options.timeout = std::chrono::seconds(20);
    const auto r = run(withProgram({"--koe", "100"}), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, 5), std::string("S\x00\x6a\x18\x00", 5));
}

}  // namespace
