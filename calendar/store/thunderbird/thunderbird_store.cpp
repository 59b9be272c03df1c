#include "calendar/store/thunderbird/thunderbird_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "calendar/store/thunderbird/prefs.h"
#include "calendar/store/thunderbird/profiles.h"
#include "calendar/store/thunderbird/store_reader.h"

namespace cv::cal::thunderbird {

namespace fs = std::filesystem;

namespace {

// Where a calendar's items are on disk, if anywhere.
std::optional<fs::path> databaseOf(const RegisteredCalendar& c, const fs::path& profile) {
    if (c.type == "storage") return profile / "calendar-data" / "local.sqlite";
    // The Google provider always keeps an offline copy; other network calendars do when
    // offline support is on.
    if (c.cacheEnabled || c.type == "gdata") return profile / "calendar-data" / "cache.sqlite";
    return std::nullopt;
}

}  // namespace

std::vector<Source> findSources() {
    std::vector<Source> sources;
    for (const fs::path& root : profileRoots()) {
        for (const fs::path& profile : profilesInUse(root)) {
            for (const RegisteredCalendar& c : registeredCalendars(profile / "prefs.js")) {
                // A calendar the user unticked is hidden from every view; so it is here.
                if (c.disabled || !c.shown) continue;
                const auto database = databaseOf(c, profile);
                std::error_code ec;
                if (!database || !fs::exists(*database, ec)) continue;
                auto it = std::find_if(sources.begin(), sources.end(),
                                       [&](const Source& s) { return s.database == *database; });
                if (it == sources.end()) it = sources.insert(sources.end(), Source{*database, {}});
                it->calendarIds.push_back(c.id);
            }
        }
    }
    return sources;
}

bool readable(const Source& source) {
    const int fd = open(source.database.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::vector<Event> events(const std::vector<Source>& sources, Instant start, Instant end) {
    std::vector<Event> all;
    for (const Source& source : sources) {
        if (auto found = readStore(source.database, source.calendarIds, start, end)) {
            std::move(found->begin(), found->end(), std::back_inserter(all));
        }
    }
    return all;
}

}  // namespace cv::cal::thunderbird
