/*
 * Checks how text becomes a number and how a number becomes plain digits. One table of cases is
 * run through numberText twice, first in the locale the process has and then under one with a
 * decimal comma, so that both runs are held to the same results. The locale is state of the whole
 * process, so the test that changes it sets it back at its end.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <string>

namespace {

struct Case {
    std::string text;
    std::optional<double> expected;  // nullopt: not a number
};

// The last row holds a NUL between two digits, so it needs an explicit length of 3; its literal is
// split because "\05" would be read as one octal escape.
const Case kCases[] = {
    {"24", 24.0},
    {"1.5", 1.5},
    {"-2", -2.0},
    {"+3", 3.0},
    {"1e1", 10.0},
    {"0x1p-4", 0.0625},
    {"1e-3", 0.001},
    {"inf", INFINITY},
    {"-Infinity", -INFINITY},
    {"1e999", HUGE_VAL},
    {"", std::nullopt},
    {" 24", std::nullopt},
    {"\t24", std::nullopt},
    {"\n24", std::nullopt},
    {"\v24", std::nullopt},
    {"\f24", std::nullopt},
    {"\r24", std::nullopt},
    {"24 ", std::nullopt},
    {"2,5", std::nullopt},
    {"24h", std::nullopt},
    {"2s", std::nullopt},
    {"abc", std::nullopt},
    {"--hae", std::nullopt},
    {"24 x", std::nullopt},
    {std::string("2\0"
                 "5",
                 3),
     std::nullopt},
};

void checkAll() {
    for (const Case& c : kCases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const auto got = cv::numberText(c.text);
        // Presence is compared first, so the row's expected value can be read below whenever a
        // number came back.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(NumberText, TableOfCases) {
    checkAll();
    // NaN is unequal to itself, so it cannot be a row compared with EXPECT_EQ.
    const auto nan = cv::numberText("nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// Under a locale whose decimal point is a comma the rule must not change.
TEST(NumberText, IndependentOfProcessLocale) {
    const char* commaLocales[] = {"fi_FI.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
    const char* chosen = nullptr;
    for (const char* name : commaLocales) {
        // setlocale returns null for a locale that is not installed and leaves the current one in
        // force.
        if (setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    }
    if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    checkAll();
    EXPECT_EQ(cv::integerText(48000.5), "48000");
    setlocale(LC_ALL, "C");
}

// How a rate is written in a log line: the integer part, exact, whatever its size.
TEST(IntegerText, TruncatesTowardZeroInPlainDigits) {
    const std::pair<double, const char*> cases[] = {
        {44100.0, "44100"},
        {48000.5, "48000"},
        {0.9, "0"},
        {-1.5, "-1"},
        {1e20, "100000000000000000000"},
        {9007199254740993.0, "9007199254740992"},  // the double nearest, not a rounding of ours
        {INFINITY, "inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(cv::integerText(value), text) << value;
}

}  // namespace
