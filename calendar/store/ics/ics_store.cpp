// The event store over the user's iCalendar files. Authorization maps onto the files
// themselves: no calendar source yet is "not determined", a source that can be read is full
// access, sources that all refuse reading are denied. There is no consent dialog on Linux; a
// request creates the default collection when there is no source, and answers at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "calendar/store/ics/calendar_file.h"
#include "calendar/store/ics/ics_events.h"
#include "calendar/store/ics/ics_store.h"
#include "calendar/store/ics/sources.h"
#include "calendar/store/work_threads.h"

namespace cv::cal {

namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd;
    ~Fd() { reset(-1); }
    void reset(int next) {
        if (fd >= 0) close(fd);
        fd = next;
    }
};

Access accessOf(const std::vector<ics::Source>& sources) {
    if (sources.empty()) return Access::none;
    return std::any_of(sources.begin(), sources.end(), ics::readable) ? Access::readable
                                                                      : Access::unreadable;
}

}  // namespace

Access IcsStore::access() {
    found = ics::findSources();
    return accessOf(*found);
}

bool IcsStore::makeFirstCalendar(std::optional<std::string>& error) {
    found.reset();  // what the next access() finds includes the new collection
    const fs::path dir = ics::defaultCollection();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = ec.message();
    } else {
        // The user's calendar is private.
        chmod(dir.c_str(), S_IRWXU);
    }
    return true;
}

std::vector<Event> IcsStore::events(Instant start, Instant end, Covered& covered) {
    std::vector<Event> all;
    if (end <= start) return all;
    // libical is set up here, not when the store is made: the access word never needs its
    // zone table.
    ics::prepareLibrary();
    // Evolution's local files that the desktop's service answered for are its, not ours.
    std::vector<ics::Source> sources = found ? std::move(*found) : ics::findSources();
    found.reset();
    std::erase_if(sources, [&](const ics::Source& source) {
        return source.isFile && covered.contains(source.path);
    });
    const std::vector<std::string> files = ics::calendarFilePaths(sources);

    // A vdir holds one file per event, thousands of them, and each is read afresh: parse them
    // on several threads. Each file has its own slot, so the result does not depend on timing.
    std::vector<std::vector<Event>> found(files.size());
    std::atomic<std::size_t> next{0};
    ics::ZoneDatabase zones;
    auto readOne = [&](std::size_t i, std::string& text, bool& truncated,
                       std::string_view& folderName, Fd& folder) {
        const std::string& path = files[i];
        const auto slash = path.rfind('/');
        bool read = false;
        if (slash != std::string::npos && slash > 0) {
            const std::string_view parent(path.data(), slash);
            if (parent != folderName || folder.fd < 0) {
                folder.reset(open(std::string(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                folderName = parent;
            }
            read = folder.fd >= 0 &&
                   ics::readCalendarFile(folder.fd, path.c_str() + slash + 1, text, truncated);
        } else {
            read = ics::readCalendarFile(AT_FDCWD, path.c_str(), text, truncated);
        }
        if (read) found[i] = ics::eventsOfText(text, start, end, zones, truncated);
    };
    auto work = [&] {
        std::string text;
        bool truncated = false;
        std::string_view folderName;
        Fd folder{-1};
        for (std::size_t i = next++; i < files.size(); i = next++) {
            // A file that cannot be read whole (memory ran short on a huge one) costs only
            // itself: the others are still listed.
            try {
                readOne(i, text, truncated, folderName, folder);
            } catch (const std::exception&) {
                found[i].clear();
                std::string().swap(text);
            }
        }
    };
    runOnThreads(workThreads(files.size(), 256), work);
    for (std::vector<Event>& f : found) std::move(f.begin(), f.end(), std::back_inserter(all));
    // Sources are many files in no meaningful order; a person reads meetings by time.
    std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
        return std::pair(a.startDate, a.endDate) < std::pair(b.startDate, b.endDate);
    });
    return all;
}

}  // namespace cv::cal
