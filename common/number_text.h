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

// The integer part of a value, truncated toward zero, in plain decimal digits whatever the
// locale: 48000.5 is "48000". Every finite value gets its exact digits, also beyond 64-bit
// integers; infinities and NaN come out as printf writes them ("inf", "-inf", "nan").
std::string integerText(double value);

}  // namespace cv
