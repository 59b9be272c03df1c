// The JSON writer on any bytes and any legal sequence of calls: the text is always one valid
// JSON value in well-formed UTF-8, with every "/" escaped and no raw control character.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/json_writer.h"

namespace {

// Aborting is what makes libFuzzer count an input as a failure and keep it. Since this never
// returns, the reader below can call it in the middle of a parse and go on as if the check had
// held.
[[noreturn]] void fail() {
    std::abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool wellFormedUtf8(std::string_view s) {
    // The loop header has no increment: the ASCII branch moves by one byte and the end of the body
    // by the whole sequence.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Here n counts the continuation bytes that must follow, and cp starts with the
            // payload bits of the lead byte. Leads 0xC0 and 0xC1 match no branch, because they
            // could only begin overlong forms.
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // The lead byte alone can't rule out these cases. E0 80 80 decodes to 0, an overlong form;
        // ED A0 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, just past the last code
        // point.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// A recursive-descent reader of strict JSON; depth is bounded by the writer's calls.
struct Json {
    std::string_view s;
    std::size_t i = 0;

    // Moves past the character only on a match, so a caller can try one alternative after another
    // from the same position.
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    void string() {
        if (!eat('"')) fail();
        while (i < s.size() && s[i] != '"') {
            const auto c = static_cast<unsigned char>(s[i]);
            // Plain JSON allows a bare slash, but this check doesn't. An escaped one passes, since
            // the branch below steps over the character after the backslash before this test can
            // see it.
            if (c < 0x20 || c == '/') fail();
            if (c == '\\') {
                ++i;
                if (i >= s.size()) fail();
                const char e = s[i];
                if (e == 'u') {
                    // Ends on the fourth hex digit, not after it; the shared increment at the end
                    // of the outer loop moves past it.
                    for (int k = 0; k < 4; ++k) {
                        ++i;
                        if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) {
                            fail();
                        }
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    fail();
                }
            }
            ++i;
        }
        if (!eat('"')) fail();
    }
    // Accepts just what the harness writes: strings, booleans, arrays and objects. Numbers, null
    // and white space between tokens all end in fail().
    void value() {
        if (i >= s.size()) fail();
        if (s[i] == '"') return string();
        if (s.substr(i).starts_with("true")) {
            i += 4;
            return;
        }
        if (s.substr(i).starts_with("false")) {
            i += 5;
            return;
        }
        if (eat('[')) {
            if (eat(']')) return;
            // A value must follow each comma, so "[true,]" fails when value() meets the closing
            // bracket.
            do value();
            while (eat(','));
            if (!eat(']')) fail();
            return;
        }
        if (eat('{')) {
            if (eat('}')) return;
            do {
                string();
                if (!eat(':')) fail();
                value();
            } while (eat(','));
            if (!eat('}')) fail();
            return;
        }
        fail();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    cv::cal::JsonWriter w;
    // Open containers: true for an object, which needs a key before each value.
    std::vector<bool> open;
    // Ends the innermost container with the call that fits its kind. The stack must not be empty,
    // and the pop comes last because the kind is read from its top.
    auto close = [&] {
        if (open.back()) {
            w.endObject();
        } else {
            w.endArray();
        }
        open.pop_back();
    };
    // The root array makes the text a single value. Once it is closed the stack is empty and the
    // loop stops, so no second top-level value is written.
    w.beginArray();
    open.push_back(false);
    while (in.remaining_bytes() > 0 && !open.empty()) {
        const bool inObject = open.back();
        if (inObject) w.key(in.ConsumeRandomLengthString(64));
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:
                // At depth 64 this case and the next both fall through to a string, so a key
                // already written still gets a value and the recursion of value() stays shallow.
                if (open.size() < 64) {
                    w.beginArray();
                    open.push_back(false);
                    break;
                }
                [[fallthrough]];
            case 1:
                if (open.size() < 64) {
                    w.beginObject();
                    open.push_back(true);
                    break;
                }
                [[fallthrough]];
            case 2:
                w.string(in.ConsumeRandomLengthString(256));
                break;
            case 3:
                w.boolean(in.ConsumeBool());
                break;
            default:
                if (inObject) w.string("");  // the key just written needs its value
                close();
                break;
        }
    }
    while (!open.empty()) close();
    const std::string& text = w.text();
    if (!wellFormedUtf8(text)) fail();
    Json json{text};
    json.value();
    // value() stops after one complete value, so bytes left over mean that the writer added
    // something behind it.
    if (json.i != text.size()) fail();
    return 0;
}
