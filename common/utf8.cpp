/*
 * Decodes one UTF-8 sequence at a time and encodes code points back. A caller can walk a text by
 * adding each returned length to its index: the length is at least 1 even for ill-formed bytes, so
 * the walk moves on.
 */
#include "common/utf8.h"

#include <cstdint>

namespace cv::utf8 {

Sequence scan(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    char32_t code = 0;
    // Bounds for the second byte only, narrowed below for four lead bytes: E0 80 fails, as 80 is
    // under A0.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, code = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    if (i + 1 >= text.size() || byte(i + 1) < lo || byte(i + 1) > hi) return {0, 1, false};
    code = (code << 6) | (byte(i + 1) & 0x3F);
    std::size_t n = 2;
    while (n < len && i + n < text.size() && byte(i + n) >= 0x80 && byte(i + n) <= 0xBF) {
        code = (code << 6) | (byte(i + n) & 0x3F);
        ++n;
    }
    // E2 82 followed by 41 stops with n at 2: both bytes form one ill-formed prefix, and 41 is
    // left for the next scan.
    if (n != len) return {0, n, false};
    return {code, len, true};
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace cv::utf8
