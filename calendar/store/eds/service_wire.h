#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/store/backend.h"

// What the service's child process tells the program, as length-framed messages on a socket:
// the permission answer, each calendar read (its events and the files answered for), and the
// end of a listing. Native byte order: both ends are one program.
namespace cv::cal::eds {

struct Message {
    enum Kind : char { access = 'A', calendar = 'C', done = 'D' };
    Kind kind = done;
    Access answer = Access::none;                // access
    std::vector<Event> events;                   // calendar
    std::vector<std::filesystem::path> covered;  // calendar
};

// The message with its frame, ready to be written.
std::string encode(const Message& message);

// The first whole message at the front of bytes, which are then taken off it. Nothing while
// the message is not whole; malformed set when the bytes cannot be a message (the reader then
// stops listening).
std::optional<Message> takeMessage(std::string& bytes, bool& malformed);

}  // namespace cv::cal::eds
