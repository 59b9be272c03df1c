// A quick look for the session bus before GLib is asked: without one, GLib would wait for a
// launched bus or print to standard error, and the file sources must answer at once instead.

#include "calendar/store/eds/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace cv::cal::eds {

namespace {

// A live bus answers the first line of its handshake at once; a frozen one (a stopped daemon,
// a socket nobody accepts on) takes the connection into its backlog and never answers, and
// GLib would wait for it without end.
constexpr int kAnswerWithinMs = 2000;

struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const Socket s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    // A full backlog refuses at once instead of waiting: that bus does not answer either.
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // The NUL byte and an AUTH line: a bus at work replies (OK or REJECTED) at once.
    std::string hello(1, '\0');
    hello += "AUTH EXTERNAL ";
    for (const char c : std::to_string(getuid())) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        hello += hex;
    }
    hello += "\r\n";
    // A peer that already hung up fails the send; the poll below then sees it at once.
    (void)send(s.fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd ready{s.fd, POLLIN, 0};
    int n;
    while ((n = poll(&ready, 1, kAnswerWithinMs)) < 0 && errno == EINTR) {
    }
    // A reply, or a peer that hangs up at once: either way nobody is left waiting.
    return n == 1;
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
