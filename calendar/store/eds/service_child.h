#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "calendar/store/eds/eds_module.h"
#include "calendar/store/eds/service_wire.h"

namespace cv::cal::eds {

// The desktop's calendar service, asked in a child process of its own that opens the module.
// Not every libecal call heeds a cancel (a calendar whose server takes the connection and never
// answers holds its query for 90 s, a runaway rule for minutes), GDBus waits 25 s for a
// registry that does not come up, and GLib ends the process when it runs out of memory or
// descriptors. In the child none of that reaches the program: a question not answered within
// the bound ends the child, what it told by then is kept, and the files still answer.
class ServiceChild {
  public:
    ServiceChild(std::filesystem::path module, std::chrono::milliseconds bound);
    ~ServiceChild();
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    // Nothing when the child is gone or did not answer within the bound.
    std::optional<Access> access();
    // The copy the service keeps of an online calendar, read: its components, or none when
    // it cannot be read or holds no finished sync.
    using CopyReader = std::function<std::optional<std::string>(const std::filesystem::path& copy)>;

    // Each calendar as the child tells it, until it is done, gone or out of time. Of the
    // calendars the child listed, those that have a copy and have not answered copyBound
    // after the list are told from their copy instead (through readCopy), with no files.
    void eachCalendar(Instant start, Instant end, const CopyReader& readCopy,
                      const CalendarRead& each);

  private:
    bool started();
    bool ask(char kind, Instant start, Instant end);
    enum class Received { last, late, gone };
    // Hands each message to take until take says it was the last (last), the deadline
    // passes (late; take may bring it forward), or the child ends or says what cannot be a
    // message (gone).
    Received receive(const std::function<bool(Message&)>& take,
                     const std::chrono::steady_clock::time_point& deadline);
    void end();

    std::filesystem::path module;
    std::chrono::milliseconds bound;
    bool tried = false;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;
};

}  // namespace cv::cal::eds
