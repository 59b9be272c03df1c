#include "calendar/json_writer.h"

#include <cstdint>

#include "common/utf8.h"

namespace cv::cal {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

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
        const utf8::Sequence seq = utf8::scan(value, i);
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
