// Asks the desktop-service module, in a child process, and only when a session bus can be
// reached.

#include "calendar/store/eds/eds_loader.h"

#include <iterator>
#include <system_error>

#include "calendar/store/eds/eds_module.h"
#include "calendar/store/eds/session_bus.h"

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
    eds->eachCalendar(start, end,
                      [&](std::vector<Event> events, std::vector<std::filesystem::path> files) {
                          for (const auto& file : files) covered.add(file);
                          std::move(events.begin(), events.end(), std::back_inserter(all));
                      });
    return all;
}

}  // namespace cv::cal
