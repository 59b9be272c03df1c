#include "calendar/store/thunderbird/thunderbird_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "calendar/store/ics/calendar_file.h"
#include "calendar/store/thunderbird/prefs.h"
#include "calendar/store/thunderbird/profiles.h"
#include "calendar/store/thunderbird/store_reader.h"

namespace cv::cal::thunderbird {

namespace fs = std::filesystem;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where a calendar's items are on disk, if anywhere.
std::optional<fs::path> databaseOf(const RegisteredCalendar& c, const fs::path& profile) {
    if (c.type == "storage") return profile / "calendar-data" / "local.sqlite";
    // The Google provider always keeps an offline copy; other network calendars do when
    // offline support is on.
    if (c.cacheEnabled || c.type == "gdata") return profile / "calendar-data" / "cache.sqlite";
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> localFileOf(const std::string& uri) {
    std::string rest;
    for (const char* scheme : {"file:///", "file://localhost/"}) {
        const std::string_view prefix(scheme);
        if (uri.size() > prefix.size() && uri.compare(0, prefix.size(), prefix) == 0 &&
            uri.find_first_of("?#") == std::string::npos) {
            rest = uri.substr(prefix.size() - 1);
            break;
        }
    }
    // A raw NUL would cut the path where the system reads it.
    if (rest.empty() || rest.find('\0') != std::string::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        const int high = i + 2 < rest.size() ? hexDigit(rest[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(rest[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += char(high * 16 + low);
        i += 2;
    }
    return fs::path(path);
}

std::vector<Source> findSources() {
    std::vector<Source> sources;
    // A file that many entries name, by one path or by several, is read once.
    std::set<std::pair<dev_t, ino_t>> files;
    for (const fs::path& root : profileRoots()) {
        for (const fs::path& profile : profilesInUse(root)) {
            for (const RegisteredCalendar& c : registeredCalendars(profile / "prefs.js")) {
                // A calendar the user unticked is hidden from every view; so it is here. One
                // that a provider switched off after server errors and marked auto-enabled
                // comes back at Thunderbird's next start, with the offline copy it has: it is
                // listed, as the user will see it.
                if ((c.disabled && !c.autoEnabled) || !c.shown) continue;
                if (c.type == "ics") {
                    if (const auto file = localFileOf(c.uri)) {
                        struct stat st {};
                        if (stat(file->c_str(), &st) == 0 &&
                            files.emplace(st.st_dev, st.st_ino).second) {
                            sources.push_back(Source{*file, {c.id}, true});
                        }
                        continue;
                    }
                }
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
    // Without blocking: a FIFO put where a store or a file was is neither.
    const int fd = open(source.database.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

std::vector<Event> events(const std::vector<Source>& sources, Instant start, Instant end) {
    std::vector<Event> all;
    ics::ZoneDatabase zones;
    for (const Source& source : sources) {
        if (source.icsFile) {
            std::string text;
            bool truncated = false;
            if (ics::readCalendarFile(source.database, text, truncated)) {
                std::vector<Event> found = ics::eventsOfText(text, start, end, zones, truncated);
                std::move(found.begin(), found.end(), std::back_inserter(all));
            }
            continue;
        }
        if (auto found = readStore(source.database, source.calendarIds, start, end)) {
            std::move(found->begin(), found->end(), std::back_inserter(all));
        }
    }
    return all;
}

}  // namespace cv::cal::thunderbird
