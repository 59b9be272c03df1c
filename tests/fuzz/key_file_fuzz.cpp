// The key-file reader (profiles.ini, installs.ini, Evolution's .source files) on any bytes: no
// crash, no leak, and the groups and keys it gives are trimmed, as their readers expect.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "calendar/store/key_file.h"

namespace {

bool trimmedText(const std::string& s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    return s.empty() || (!space(s.front()) && !space(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [group, keys] : cv::cal::keyFileOf(text)) {
        if (group.find('\n') != std::string::npos) std::abort();
        for (const auto& [key, value] : keys) {
            if (!trimmedText(key) || !trimmedText(value) || key.find('=') != std::string::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
