#pragma once

#include <cstdint>
#include <string>

namespace cv {

// A failure of a platform call: the domain names who failed, the code carries the platform status.
// Platform errors may carry their own human text (a libsoxr or sound-server message).
struct Error {
    std::string domain;
    int64_t code = 0;
    std::string message;

    // The one textual form used everywhere: the message when there is one, else
    // "<domain> error <code>", e.g. "cvaudio.aggregate error -50".
    std::string description() const {
        if (!message.empty()) return message;
        return domain + " error " + std::to_string(code);
    }

    bool operator==(const Error&) const = default;
};

}  // namespace cv
