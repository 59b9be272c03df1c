#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as both programs read and write it: well-formed sequences only (Unicode table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF).
namespace cv::utf8 {

struct Sequence {
    char32_t code;       // the code point, when valid
    std::size_t length;  // valid: the sequence's length; else the maximal ill-formed prefix
                         // that one U+FFFD replaces, at least one byte
    bool valid;
};

// The sequence that starts at text[i], i < text.size().
Sequence scan(std::string_view text, std::size_t i);

// Appends code point c, encoded.
void append(std::string& out, char32_t c);

}  // namespace cv::utf8
