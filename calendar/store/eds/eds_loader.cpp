// Asks the desktop-service module, in a child process, and only when a session bus can be
// reached. The child hands over each calendar's components; they are expanded here, by the
// files' own code, as are the copies the service keeps of calendars that did not answer in
// time.

#include "calendar/store/eds/eds_loader.h"

#include <iterator>
#include <string>
#include <system_error>

#include "calendar/store/eds/eds_module.h"
#include "calendar/store/eds/service_copy.h"
#include "calendar/store/eds/session_bus.h"
#include "calendar/store/ics/calendar_file.h"
#include "calendar/store/ics/ics_events.h"

namespace cv::cal {

EdsLoader::EdsLoader() = default;
EdsLoader::~EdsLoader() = default;

std::filesystem::path EdsLoader::modulePath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return self.parent_path() / CVCAL_MODULE_DIR / eds::moduleFile;
}

eds::ServiceChild* EdsLoader::service() {
    if (!looked) {
        looked = true;
        if (eds::sessionBusReachable()) child.emplace(modulePath(), eds::bound);
    }
    return child ? &*child : nullptr;
}

Access EdsLoader::access() {
    eds::ServiceChild* eds = service();
    return eds ? eds->access().value_or(Access::none) : Access::none;
}

std::vector<Event> EdsLoader::events(Instant start, Instant end, Covered& covered) {
    std::vector<Event> all;
    eds::ServiceChild* eds = service();
    if (!eds) return all;
    std::vector<std::string> calendars;
    // An online calendar that did not answer in time is read from what the service would
    // answer offline.
    eds->eachCalendar(
        start, end, eds::copyOfCalendar,
        [&](std::string, std::string components, std::vector<std::filesystem::path> files) {
            for (const auto& file : files) covered.add(file);
            if (!components.empty()) calendars.push_back(std::move(components));
        });
    if (calendars.empty()) return all;
    ics::prepareLibrary();
    ics::ZoneDatabase zones;
    for (const std::string& text : calendars) {
        std::vector<Event> found = ics::eventsOfText(text, start, end, zones);
        std::move(found.begin(), found.end(), std::back_inserter(all));
    }
    return all;
}

}  // namespace cv::cal
