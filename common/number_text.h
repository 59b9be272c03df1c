#pragma once

#include <optional>
#include <string>

namespace cv {

// Reads a command-line number. A text counts only when it is not empty, does not start with
// white space, and strtod under the POSIX locale consumes all of it. Signs, exponents, the
// hexadecimal form and inf/nan are accepted; "2,5", "2 " and "2s" are not. The process locale
// plays no part. A value beyond the double range counts, as strtod gives it (+-HUGE_VAL or a
// value rounded toward zero).
std::optional<double> numberText(const std::string& text);

}  // namespace cv
