#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/store/backend.h"

// What the service's child process tells the program, as length-framed messages on a socket:
// the permission answer, the calendars it is about to read, each calendar read (its components
// as iCalendar text and the files answered for), and the end of a listing. Native byte order:
// both ends are one program.
namespace cv::cal::eds {

// A calendar the service is asked about: its source's UID, and where the service keeps its own
// copy of it (empty for Evolution's local calendars, whose file the files backend can read).
struct Listed {
    std::string uid;
    std::filesystem::path copy;
};

struct Message {
    enum Kind : char { access = 'A', calendars = 'L', calendar = 'C', done = 'D' };
    Kind kind = done;
    Access answer = Access::none;  // access
    std::vector<Listed> listed;    // calendars
    // calendar: the source (empty for the files of calendars that are not read), a VCALENDAR
    // with the events that can touch the window and the zones they name, and the files
    // answered for.
    std::string uid;
    std::string components;
    std::vector<std::filesystem::path> covered;
};

// The message with its frame, ready to be written.
std::string encode(const Message& message);

// The first whole message at the front of bytes, which are then taken off it. Nothing while
// the message is not whole; malformed set when the bytes cannot be a message (the reader then
// stops listening).
std::optional<Message> takeMessage(std::string& bytes, bool& malformed);

}  // namespace cv::cal::eds
