// A quick look for the session bus before GLib is asked: without one, GLib would wait for a
// launched bus or print to standard error, and the file sources must answer at once instead.

#include "calendar/store/eds/session_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace cv::cal::eds {

namespace {

bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The value of key in one "transport:key=value,key=value" entry, or none.
std::string valueOf(std::string_view entry, std::string_view key) {
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = entry.substr(colon + 1);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return {};
}

}  // namespace

bool sessionBusReachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        // Only plain socket paths can be tried here; other transports (abstract sockets, TCP)
        // are left to GLib, within the caller's bound.
        std::string_view rest = address;
        bool onlyPaths = true;
        while (!rest.empty()) {
            const auto semicolon = rest.find(';');
            const std::string_view entry = rest.substr(0, semicolon);
            if (entry.starts_with("unix:")) {
                const std::string path = valueOf(entry, "path");
                if (!path.empty() && socketAnswers(path)) return true;
                if (path.empty()) onlyPaths = false;
            } else if (!entry.empty()) {
                onlyPaths = false;
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
        return !onlyPaths;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime && socketAnswers(std::string(runtime) + "/bus");
}

}  // namespace cv::cal::eds
