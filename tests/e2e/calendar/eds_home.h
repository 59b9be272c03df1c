// A home with the desktop's calendar service: a private session bus per test (with or without
// the service's activation files), Evolution Data Server started by it on demand, and a real
// CalDAV server (radicale) on a loopback port. Every process is ended by its pid: the bus and
// the services it starts (which re-parent to init) are found by a marker in their
// environment, radicale is our own child.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "tests/e2e/calendar/home.h"

namespace cv::cal::test {

// A socket file nobody listens on, as a crashed bus leaves behind.
inline void deadSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// A loopback listening socket of our own; connections are completed by the kernel and then
// never answered.
class SilentServer {
  public:
    // On a port of its own, or on the given one (where a server of ours was a moment ago).
    explicit SilentServer(int wanted = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(wanted));
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback socket";
        }
        port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port = 0;

  private:
    int fd = -1;
};

inline int freePort() {
    const SilentServer probe;
    return probe.port;
}

// One HTTP/1.1 request to loopback; the status code, or -1.
inline int httpRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body = {}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: text/calendar; charset=utf-8\r\n" +
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    close(fd);
    int code = -1;
    std::sscanf(reply.c_str(), "HTTP/%*s %d", &code);
    return code;
}

// Radicale on a free loopback port with its storage in the given folder, and one calendar
// collection at /user/cal/ into which events are PUT.
class CaldavServer {
  public:
    explicit CaldavServer(const fs::path& storage) {
        for (int attempt = 0; attempt < 3 && !server.running(); ++attempt) {
            port = freePort();
            server = cv::test::Process(
                {"radicale", "--storage-filesystem-folder=" + storage.string(),
                 "--server-hosts=127.0.0.1:" + std::to_string(port), "--auth-type=none",
                 "--rights-type=authenticated", "--logging-level=critical"});
            if (!waitUntilAnswering()) server.stop();
        }
        if (!server.running()) {
            ADD_FAILURE() << "radicale did not start";
            return;
        }
        EXPECT_EQ(httpRequest(port, "MKCOL", "/user/"), 201);
        addCollection("cal");
    }
    // A stopped server ends only once it runs again.
    ~CaldavServer() { server.signal(SIGCONT); }
    CaldavServer(const CaldavServer&) = delete;
    CaldavServer& operator=(const CaldavServer&) = delete;

    // Stops the server (SIGSTOP): it still takes connections into its backlog, never answers.
    void freeze() { server.signal(SIGSTOP); }

    void addCollection(const std::string& collection) {
        EXPECT_EQ(httpRequest(port, "MKCALENDAR", "/user/" + collection + "/"), 201);
    }

    void put(const std::string& name, const std::string& calendar,
             const std::string& collection = "cal") {
        EXPECT_EQ(httpRequest(port, "PUT", "/user/" + collection + "/" + name + ".ics", calendar),
                  201)
            << name;
    }

    int port = 0;

  private:
    bool waitUntilAnswering() {
        for (int i = 0; i < 200; ++i) {
            if (!server.running()) return false;
            if (httpRequest(port, "OPTIONS", "/") > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Ended by its pid when it goes.
    cv::test::Process server;
};

class EdsHome : public Home {
  protected:
    void SetUp() override {
        Home::SetUp();
        for (const char* dir : {".config", ".local/share", ".cache", "run"}) {
            fs::create_directories(home / dir);
        }
        fs::permissions(home / "run", fs::perms::owner_all);
        env["XDG_CONFIG_HOME"] = (home / ".config").string();
        env["XDG_DATA_HOME"] = (home / ".local/share").string();
        env["XDG_CACHE_HOME"] = (home / ".cache").string();
        env["XDG_RUNTIME_DIR"] = (home / "run").string();
        env["GSETTINGS_BACKEND"] = "memory";
        env[markerName] = home.string();
        // Sanitizer settings reach the program under test (a log path to read its reports).
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env[name] = value;
        }
    }

    void TearDown() override {
        if (busPid > 0) {
            kill(busPid, SIGTERM);
            kill(busPid, SIGCONT);  // a bus a test froze ends only once it runs again
        }
        EXPECT_EQ(endMarked(), 0u) << "processes left behind";
        Home::TearDown();
    }

    // Starts the private bus; with services, it can start the calendar service on demand.
    void startBus(bool services = true) {
        const fs::path none = home / "no-services";
        fs::create_directories(none);
        spit(home / "bus.conf",
             "<busconfig><type>session</type><keep_umask/><listen>unix:dir=" +
                 (home / "run").string() + "</listen><servicedir>" +
                 (services ? std::string("/usr/share/dbus-1/services") : none.string()) +
                 "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                 "</busconfig>\n");
        const Outcome started =
            run("/usr/bin/dbus-daemon", {"--config-file=" + (home / "bus.conf").string(), "--fork",
                                         "--print-address=1", "--print-pid=1"});
        ASSERT_EQ(started.status, 0) << started.err;
        std::istringstream lines(started.out);
        std::string address;
        lines >> address >> busPid;
        ASSERT_FALSE(address.empty());
        env["DBUS_SESSION_BUS_ADDRESS"] = address;
    }

    fs::path localCalendar() const {
        return home / ".local/share/evolution/calendar/system/calendar.ics";
    }

    // A CalDAV calendar of the service's registry, on loopback.
    void addCaldavSource(int port, const std::string& collection = "cal", bool enabled = true,
                         bool selected = true) {
        spit(home / (".config/evolution/sources/caldav-" + collection + ".source"),
             "[Data Source]\nDisplayName=" + collection + "\nEnabled=" + flag(enabled) +
                 "\nParent=caldav-stub\n\n[Calendar]\nBackendName=caldav\nSelected=" +
                 flag(selected) +
                 "\n\n[Authentication]\nHost=127.0.0.1\nPort=" + std::to_string(port) +
                 "\nMethod=none\nUser=\n\n[Security]\nMethod=none\nSecure=false\n\n"
                 "[WebDAV Backend]\nResourcePath=/user/" +
                 collection + "/\n\n[Offline]\nStaySynchronized=true\n");
    }

    // A local calendar of the service besides the built-in one, with its file.
    fs::path addLocalSource(const std::string& uid, bool enabled, bool selected) {
        spit(home / (".config/evolution/sources/" + uid + ".source"),
             "[Data Source]\nDisplayName=" + uid + "\nEnabled=" + flag(enabled) +
                 "\nParent=local-stub\n\n[Calendar]\nBackendName=local\nSelected=" +
                 flag(selected) + "\n");
        return home / (".local/share/evolution/calendar/" + uid + "/calendar.ics");
    }

    static std::string flag(bool on) { return on ? "true" : "false"; }

    // Ends every process that carries this test's marker; returns how many were still there
    // after SIGTERM and two seconds (those get SIGKILL).
    std::size_t endMarked() {
        auto marked = [this] {
            std::vector<pid_t> pids;
            const std::string entry = std::string(markerName) + "=" + home.string();
            std::error_code ec;
            for (const auto& p : fs::directory_iterator("/proc", ec)) {
                const std::string name = p.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const std::string environ = slurp(p.path() / "environ");
                std::size_t at = 0;
                for (std::size_t end; (end = environ.find('\0', at)) != std::string::npos;
                     at = end + 1) {
                    if (environ.compare(at, end - at, entry) == 0) {
                        pids.push_back(std::stoi(name));
                        break;
                    }
                }
            }
            return pids;
        };
        for (const pid_t pid : marked()) kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (marked().empty()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::vector<pid_t> left = marked();
        for (const pid_t pid : left) kill(pid, SIGKILL);
        return left.size();
    }

    // The process of this test whose name (as the kernel keeps it, 15 bytes) is given.
    pid_t markedProcess(const std::string& name) {
        const std::string entry = std::string(markerName) + "=" + home.string();
        std::error_code ec;
        for (const auto& p : fs::directory_iterator("/proc", ec)) {
            const std::string pid = p.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string comm = slurp(p.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm != name) continue;
            const std::string environ = slurp(p.path() / "environ");
            if (environ.find(entry + '\0') != std::string::npos) return std::stoi(pid);
        }
        return -1;
    }

    static constexpr const char* markerName = "CV_EDS_TEST_HOME";
    pid_t busPid = -1;
};

}  // namespace cv::cal::test
