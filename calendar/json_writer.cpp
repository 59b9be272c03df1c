#include "calendar/json_writer.h"

#include <cstdint>

namespace cv::cal {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The UTF-8 sequence at s[i]: its length when well-formed (valid), else the length of the
// maximal ill-formed prefix that one U+FFFD replaces, at least one byte (Unicode table 3-7: no
// overlongs, no surrogates, nothing above U+10FFFF).
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence scan(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    if (i + 1 >= s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return {1, false};
    std::size_t n = 2;
    while (n < len && i + n < s.size() && byte(i + n) >= 0x80 && byte(i + n) <= 0xBF) ++n;
    return {n, n == len};
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
    out += '"';
    std::size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<std::uint8_t>(value[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '/':
                    out += "\\/";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u00";
                        out += hexDigits[c >> 4];
                        out += hexDigits[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const Sequence seq = scan(value, i);
        if (!seq.valid) {
            out += replacement;
        } else if (const std::string_view text = value.substr(i, seq.length);
                   text == "\xE2\x80\xA8" || text == "\xE2\x80\xA9") {
            // U+2028 and U+2029 are valid JSON but end lines in JavaScript; escape them.
            out += text[2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else {
            out += text;
        }
        i += seq.length;
    }
    out += '"';
}

void JsonWriter::separate() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!first.empty()) {
        if (!first.back()) out += ',';
        first.back() = false;
    }
}

void JsonWriter::beginArray() {
    separate();
    out += '[';
    first.push_back(true);
}

void JsonWriter::endArray() {
    out += ']';
    first.pop_back();
}

void JsonWriter::beginObject() {
    separate();
    out += '{';
    first.push_back(true);
}

void JsonWriter::endObject() {
    out += '}';
    first.pop_back();
}

void JsonWriter::key(std::string_view name) {
    separate();
    appendJsonString(out, name);
    out += ':';
    afterKey = true;
}

void JsonWriter::string(std::string_view value) {
    separate();
    appendJsonString(out, value);
}

void JsonWriter::boolean(bool value) {
    separate();
    out += value ? "true" : "false";
}

}  // namespace cv::cal
