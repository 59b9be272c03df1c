/*
 * Checks how strings are escaped and how nested values are laid out as JSON. The string cases go
 * through quoted(), which lets appendJsonString add to an empty string, and are compared byte for
 * byte with a table. The writer tests make their calls in document order and read text() after the
 * outermost array is closed.
 */
#include "calendar/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cv::cal::appendJsonString;

std::string quoted(const std::string& value) {
    std::string out;
    appendJsonString(out, value);
    return out;
}

struct Escape {
    std::string in;
    std::string out;
};

class JsonString : public testing::TestWithParam<Escape> {};

TEST_P(JsonString, IsEscapedAndValidUtf8) {
    EXPECT_EQ(quoted(GetParam().in), GetParam().out);
}

// The explicit lengths keep the NUL inside the text from ending it. A cut-off but valid start,
// such as F0 9F 98, counts as one ill-formed sequence; in C0 AF or F4 90 80 80 no byte can begin a
// valid character with the next, so each is replaced separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(
        Escape{"", "\"\""}, Escape{"A/B", "\"A\\/B\""},
        Escape{"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        Escape{"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
        Escape{std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        Escape{std::string("nul\0in", 6), "\"nul\\u0000in\""},
        // Well-formed text of every length passes unchanged.
        Escape{"Päivä € 😀", "\"Päivä € 😀\""},
        Escape{"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
        // Each ill-formed sequence becomes one U+FFFD.
        Escape{"a\xFF"
               "b",
               "\"a\xEF\xBF\xBD"
               "b\""},
        Escape{"\xC3", "\"\xEF\xBF\xBD\""},
        Escape{"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
        Escape{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        Escape{"\xE2\x82"
               "x",
               "\"\xEF\xBF\xBD"
               "x\""},  // truncated €
        Escape{"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        Escape{"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""}));

// No call asks for a comma, so the writer must place them itself. After the inner array closes it
// still has to know that the object already has members, or "c" would follow without one.
TEST(JsonWriter, WritesCompactNestedValues) {
    cv::cal::JsonWriter json;
    json.beginArray();
    json.beginObject();
    json.key("a");
    json.string("x");
    json.key("b");
    json.beginArray();
    json.string("1");
    json.string("2");
    json.endArray();
    json.key("c");
    json.boolean(true);
    json.endObject();
    json.beginObject();
    json.key("d");
    json.beginArray();
    json.endArray();
    json.key("e");
    json.boolean(false);
    json.endObject();
    json.endArray();
    EXPECT_EQ(json.text(), R"([{"a":"x","b":["1","2"],"c":true},{"d":[],"e":false}])");
}

TEST(JsonWriter, EmptyArray) {
    cv::cal::JsonWriter json;
    json.beginArray();
    json.endArray();
    EXPECT_EQ(json.text(), "[]");
}

}  // namespace
