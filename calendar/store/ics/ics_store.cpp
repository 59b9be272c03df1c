// The event store over the user's iCalendar files. Authorization maps onto the files
// themselves: no calendar source yet is "not determined", a source that can be read is full
// access, sources that all refuse reading are denied. There is no consent dialog on Linux; a
// request creates the default collection when there is no source, and answers at once.

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "calendar/store/ics/ics_events.h"
#include "calendar/store/ics/sources.h"
#include "calendar/store/store.h"

namespace cv::cal {

namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool readFile(const fs::path& path, std::string& text) {
    const Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

int statusOf(const std::vector<ics::Source>& sources) {
    if (sources.empty()) return notDetermined;
    return std::any_of(sources.begin(), sources.end(), ics::readable) ? fullAccess : denied;
}

}  // namespace

struct EventStore::Impl {};

EventStore::EventStore() : impl(std::make_unique<Impl>()) {
    // A malformed file must cost us that file, never the process.
    icalerror_set_errors_are_fatal(0);
}

EventStore::~EventStore() = default;

int EventStore::authorizationStatus() {
    return statusOf(ics::findSources());
}

void EventStore::requestFullAccess(
    std::function<void(bool, std::optional<std::string>)> completion) {
    std::optional<std::string> error;
    if (ics::findSources().empty()) {
        const fs::path dir = ics::defaultCollection();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            error = ec.message();
        } else {
            // The user's calendar is private.
            chmod(dir.c_str(), S_IRWXU);
        }
    }
    completion(authorizationStatus() == fullAccess, error);
}

std::vector<Event> EventStore::events(Instant start, Instant end) {
    std::vector<Event> all;
    if (end <= start) return all;
    std::string text;
    for (const ics::Source& source : ics::findSources()) {
        for (const fs::path& file : ics::calendarFiles(source)) {
            if (!readFile(file, text)) continue;
            std::vector<Event> found = ics::eventsOfText(text, start, end);
            std::move(found.begin(), found.end(), std::back_inserter(all));
        }
    }
    // Sources are many files in no meaningful order; a person reads meetings by time.
    std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
        return std::pair(a.startDate, a.endDate) < std::pair(b.startDate, b.endDate);
    });
    return all;
}

}  // namespace cv::cal
