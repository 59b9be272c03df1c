// The event store over the user's iCalendar files. Authorization maps onto the files
// themselves: no calendar source yet is "not determined", a source that can be read is full
// access, sources that all refuse reading are denied. There is no consent dialog on Linux; a
// request creates the default collection when there is no source, and answers at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "calendar/store/ics/ics_events.h"
#include "calendar/store/ics/sources.h"
#include "calendar/store/store.h"
#include "calendar/store/thunderbird/thunderbird_store.h"

namespace cv::cal {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxThreads = 8;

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

// >>> Thunderbird joined to the file store: its calendars count as sources and their events
// are listed with the files'. This block (and its two calls below) goes to the composite store.
int statusOf(const std::vector<ics::Source>& files,
             const std::vector<thunderbird::Source>& thunderbird) {
    if (files.empty() && thunderbird.empty()) return notDetermined;
    return std::any_of(files.begin(), files.end(), ics::readable) ||
                   std::any_of(thunderbird.begin(), thunderbird.end(), thunderbird::readable)
               ? fullAccess
               : denied;
}
// <<< Thunderbird

}  // namespace

struct EventStore::Impl {};

EventStore::EventStore() : impl(std::make_unique<Impl>()) {
    ics::prepareLibrary();
}

EventStore::~EventStore() = default;

int EventStore::authorizationStatus() {
    return statusOf(ics::findSources(), thunderbird::findSources());
}

void EventStore::requestFullAccess(
    std::function<void(bool, std::optional<std::string>)> completion) {
    std::optional<std::string> error;
    if (authorizationStatus() == notDetermined) {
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
    std::vector<fs::path> files;
    for (const ics::Source& source : ics::findSources()) {
        for (fs::path& file : ics::calendarFiles(source)) files.push_back(std::move(file));
    }

    // A vdir holds one file per event, thousands of them, and each is read afresh: parse them
    // on several threads. Each file has its own slot, so the result does not depend on timing.
    std::vector<std::vector<Event>> found(files.size());
    std::atomic<std::size_t> next{0};
    ics::ZoneDatabase zones;
    auto work = [&] {
        std::string text;
        for (std::size_t i = next++; i < files.size(); i = next++) {
            if (!readFile(files[i], text)) continue;
            const ics::Calendar calendar(text);
            if (!calendar.valid()) continue;
            found[i] = ics::eventsOf(calendar, start, end, zones);
        }
    };
    const std::size_t threads = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), maxThreads, files.size() / 256 + 1});
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running share the rest
            }
        }
        work();
    }
    for (std::vector<Event>& f : found) std::move(f.begin(), f.end(), std::back_inserter(all));
    std::vector<Event> thunderbirdEvents = thunderbird::events(start, end);  // Thunderbird
    std::move(thunderbirdEvents.begin(), thunderbirdEvents.end(), std::back_inserter(all));
    // Sources are many files in no meaningful order; a person reads meetings by time.
    std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
        return std::pair(a.startDate, a.endDate) < std::pair(b.startDate, b.endDate);
    });
    return all;
}

}  // namespace cv::cal
