// The script of the test-only program: what each line sets, and the one number rule.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "audio/platform/sim/script.h"

namespace {

using cv::sim::BadNumber;
using cv::sim::HalOp;
using cv::sim::Script;

// Since this returns a value, it cannot use a fatal ASSERT: it records the failure and hands back
// a default Script, whose empty lists then stop the caller at its size checks.
Script parsed(const std::string& text) {
    auto result = cv::sim::parseScript(text);
    if (const auto* bad = std::get_if<BadNumber>(&result))
        ADD_FAILURE() << "line " << bad->line << ": " << bad->word;
    return std::get_if<Script>(&result) ? std::get<Script>(result) : Script{};
}

TEST(SimScript, EveryLineSetsItsSetting) {
    const Script s = parsed(
        "# a comment\n"
        "hal fail deviceStart 0x73746f70 2   # a four-character code in hex\n"
        "hal fail tapFormat 0xFFFFFFFF\n"
        "hal fail noSuchOperation 1\n"
        "hal output spk\n"
        "hal process parent 1e2\n"
        "hal format 44100.5 2\n"
        "hal tone 0\n"
        "hal outputchange 300 none\n"
        "engine format 96000\n"
        "engine startfail\n"
        "engine tone 500\n"
        "engine change 250 44100 2\n"
        "auth 7\n"
        "answer refused -1\n");
    // Three `hal fail` lines give two entries: the unknown operation is dropped without refusing
    // the script. The fatal check also guards the indexing below.
    ASSERT_EQ(s.hal.failures.size(), 2u);
    EXPECT_EQ(s.hal.failures[0].op, HalOp::DeviceStart);
    EXPECT_EQ(s.hal.failures[0].status, cv::hal::kStatusNotRunning);
    EXPECT_EQ(s.hal.failures[0].nth, 2);
    // 0xFFFFFFFF is 4294967295 unsigned, which as a signed 32-bit status reads -1.
    EXPECT_EQ(s.hal.failures[1].status, -1);  // the 32-bit pattern
    // With no count in the line, nth stays 0.
    EXPECT_EQ(s.hal.failures[1].nth, 0);
    EXPECT_EQ(s.hal.output, std::optional<std::optional<std::string>>("spk"));
    ASSERT_EQ(s.hal.processes.size(), 1u);
    EXPECT_TRUE(s.hal.processes[0].parent);
    // The object was written as 1e2, so exponents are accepted for whole numbers too.
    EXPECT_EQ(s.hal.processes[0].object, 100u);
    EXPECT_EQ(s.hal.format->rate, 44100.5);
    EXPECT_EQ(s.hal.format->channels, 2u);
    EXPECT_EQ(s.hal.tone, 0.0);
    ASSERT_EQ(s.hal.outputChanges.size(), 1u);
    EXPECT_EQ(s.hal.outputChanges[0].after.count(), 300);
    EXPECT_FALSE(s.hal.outputChanges[0].uid.has_value());
    EXPECT_EQ(s.engine.format->rate, 96000);
    EXPECT_EQ(s.engine.format->channels, 1u);  // the default channel count
    EXPECT_EQ(s.engine.startFailures, -1);     // no count: every start
    EXPECT_EQ(s.engine.tone, 500);
    ASSERT_EQ(s.engine.changes.size(), 1u);
    EXPECT_EQ(s.engine.changes[0].format.channels, 2u);
    EXPECT_EQ(s.auth.status, 7);
    // The one `answer` line sets both this flag and the status after it.
    EXPECT_EQ(s.auth.granted, false);
    EXPECT_EQ(s.auth.statusAfterAnswer, -1);
}

// A word that breaks the rule refuses the script, naming the first such line and word; nothing
// throws, whatever the word.
TEST(SimScript, ABadNumberIsReportedWithItsLine) {
    struct Case {
        std::string line;
        std::string word;
    };
    // Some cases mark edges of the rule. In "-50 1.5" and "-50 -1" the status passes and the count
    // fails, being fractional or negative. "5s" is refused although its operation is unknown and
    // would otherwise be ignored. 0x100000000 is one more than 32 bits hold.
    const Case cases[] = {
        {"hal fail deviceStart x", "x"},
        {"hal fail deviceStart -50 1.5", "1.5"},
        {"hal fail deviceStart -50 -1", "-1"},
        {"hal fail noSuchOperation 5s", "5s"},
        {"hal fail tapFormat 0x100000000", "0x100000000"},
        {"hal process self 2,5", "2,5"},
        {"hal format 48000 2x", "2x"},
        {"hal tone 440Hz", "440Hz"},
        {"hal outputchange soon spk", "soon"},
        {"engine format 48k 1", "48k"},
        {"engine format 48000 -1", "-1"},
        {"engine startfail many", "many"},
        {"engine tone 1e", "1e"},
        {"engine change 300 44100 2.0e0x", "2.0e0x"},
        {"auth three", "three"},
        {"auth 99999999999", "99999999999"},
        {"answer granted 3.5", "3.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = cv::sim::parseScript("hal output spk\n\n" + c.line + "\nauth x\n");
        const auto* bad = std::get_if<BadNumber>(&result);
        // Fatal, because the next checks dereference the pointer.
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(bad->line, 3);
        EXPECT_EQ(bad->word, c.word);
    }
    // Rates and tones take any number the rule reads.
    EXPECT_TRUE(
        std::holds_alternative<Script>(cv::sim::parseScript("hal format nan 2\nhal tone inf\n")));
}

}  // namespace
