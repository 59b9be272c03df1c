// Opens the desktop-service module on first use, and only when a session bus can be reached.

#include "calendar/store/eds/eds_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

#include "calendar/store/eds/eds_module.h"
#include "calendar/store/eds/session_bus.h"

namespace cv::cal {

void EdsLoader::CloseModule::operator()(void* h) const {
    dlclose(h);
}

EdsLoader::EdsLoader() : module(modulePath()) {}
EdsLoader::~EdsLoader() = default;

std::filesystem::path EdsLoader::modulePath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return self.parent_path() / CVCAL_MODULE_DIR / eds::moduleFile;
}

Backend* EdsLoader::store() {
    if (!eds::sessionBusReachable()) return nullptr;
    if (tried) return loaded.get();
    tried = true;
    if (module.empty()) return nullptr;
    // Kept mapped after the handle is closed: the service's library threads may still run
    // when the program ends.
    handle.reset(dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!handle) {
        dlerror();
        return nullptr;
    }
    auto* entry = reinterpret_cast<eds::ModuleEntry>(dlsym(handle.get(), eds::moduleEntry));
    if (!entry) {
        dlerror();
        return nullptr;
    }
    entry(loaded);
    return loaded.get();
}

Access EdsLoader::access() {
    Backend* eds = store();
    return eds ? eds->access() : Access::none;
}

std::vector<Event> EdsLoader::events(Instant start, Instant end, Covered& covered) {
    Backend* eds = store();
    return eds ? eds->events(start, end, covered) : std::vector<Event>{};
}

}  // namespace cv::cal
