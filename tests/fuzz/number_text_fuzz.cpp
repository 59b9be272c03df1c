// The number rule on any bytes: never a crash, and a number only when the text is not empty,
// does not start with white space, holds no NUL and strtod under the C locale reads all of it.

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = cv::numberText(text);
    const bool nul = std::memchr(text.data(), 0, text.size()) != nullptr;
    const bool space = !text.empty() && std::strchr("\t\n\v\f\r ", text.front()) && text.front();
    char* end = nullptr;
    const double expected = std::strtod(text.c_str(), &end);  // the process locale is "C" here
    const bool whole = !text.empty() && end == text.c_str() + text.size();
    const bool wanted = !text.empty() && !space && !nul && whole;
    if (value.has_value() != wanted) std::abort();
    if (value && !(*value == expected || (*value != *value && expected != expected))) std::abort();
    return 0;
}
