#include "common/number_text.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>

namespace cv {

namespace {

// The POSIX locale as a handle of its own, so that the global locale never matters.
locale_t posixLocale() {
    static const locale_t handle = newlocale(LC_ALL_MASK, "C", locale_t{});
    return handle;
}

bool isLeadingSpace(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::optional<double> numberText(const std::string& text) {
    if (text.empty() || isLeadingSpace(text.front())) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, posixLocale());
    // A NUL inside the text would stop strtod early; the length check rejects it.
    if (end == begin || static_cast<size_t>(end - begin) != text.size()) return std::nullopt;
    return value;
}

std::string integerText(double value) {
    // "%.0f" of the truncated value has no fraction to round and no decimal point, so the
    // locale plays no part; the largest double has 309 digits.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", std::trunc(value));
    return text;
}

}  // namespace cv
