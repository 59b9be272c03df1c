/*
 * Forks one child that loads the service's module and answers questions over a socket pair, so a
 * hang or crash in the libraries stays out of the program. The first question starts the child;
 * answers come back as encoded messages, gathered in a buffer until whole. Each question has one
 * deadline, and an events question may turn to the copies on disk before it. A child that is late
 * or gone is killed and not replaced, so later questions come back empty at once.
 */
#include "calendar/store/eds/service_child.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "common/write_all.h"

namespace cv::cal::eds {

namespace {

// A question: its kind ('A' the permission, 'E' the events) and the window.
struct Question {
    // Crosses the socket as plain memory: both ends are the same program image after the fork, so
    // layout and size agree.
    char kind;
    Instant start;
    Instant end;
};

bool readWhole(int fd, void* to, std::size_t size) {
    auto* at = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Calls must not overlap, or the bytes of two messages could mix; EdsStore's reader threads take
// turns under a mutex before they get here.
bool tell(int fd, const Message& m) {
    const std::string bytes = encode(m);
    return writeAll(fd, bytes.data(), bytes.size());
}

// The child: opens the module and answers questions until the program hangs up. It never
// returns, and never touches the program's output.
[[noreturn]] void serve(int fd, pid_t parent, const std::filesystem::path& module) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would ever come; a
    // changed parent PID shows that.
    if (getppid() != parent) _exit(0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
    }
    std::unique_ptr<Service> service;
    // Never closed: the library's threads may run until the child ends.
    if (void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        if (auto* entry = reinterpret_cast<ModuleEntry>(dlsym(handle, moduleEntry))) entry(service);
    }
    Question q{};
    while (readWhole(fd, &q, sizeof q)) {
        Message m;
        if (q.kind == 'A') {
            m.kind = Message::access;
            m.answer = service ? service->access() : Access::none;
        } else if (service) {
            service->eachCalendar(
                q.start, q.end,
                [fd](std::vector<Listed> calendars) {
                    Message list;
                    list.kind = Message::calendars;
                    list.listed = std::move(calendars);
                    if (!tell(fd, list)) _exit(0);
                },
                [fd](std::string uid, std::string components,
                     std::vector<std::filesystem::path> files) {
                    Message read;
                    read.kind = Message::calendar;
                    read.uid = std::move(uid);
                    read.components = std::move(components);
                    read.covered = std::move(files);
                    if (!tell(fd, read)) _exit(0);
                });
        }
        // For an events question this goes out only after eachCalendar() has returned, when
        // EdsStore has joined its readers, so no calendar can follow it.
        if (!tell(fd, m)) break;
    }
    // Not exit(), which would run the exit handlers and flush the output buffers that the fork
    // copied from the program.
    _exit(0);
}

}  // namespace

ServiceChild::ServiceChild(std::filesystem::path module, std::chrono::milliseconds bound)
    : module(std::move(module)), bound(bound) {}

ServiceChild::~ServiceChild() {
    end();
}

bool ServiceChild::started() {
    // One attempt per object: after end() the PID is -1, so this answers false and no second child
    // is forked.
    if (tried) return pid > 0;
    tried = true;
    if (module.empty()) return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // With this copy open the child would hold the program's end itself and never see it hang
        // up.
        close(ends[0]);
        serve(ends[1], parent, module);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    fd = ends[0];
    return true;
}

void ServiceChild::end() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (pid > 0) {
        // Whatever it still waits for is of no use now.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid = -1;
    pending.clear();
}

bool ServiceChild::ask(char kind, Instant start, Instant end_) {
    if (!started()) return false;
    const Question q{kind, start, end_};
    // The child may already be gone: no SIGPIPE for that.
    const ssize_t n = send(fd, &q, sizeof q, MSG_NOSIGNAL);
    // A question sent in part would shift the ones after it, so it counts as a failure.
    if (n == static_cast<ssize_t>(sizeof q)) return true;
    end();
    return false;
}

// The deadline is a reference because the callback may move it while this runs; it is read afresh
// on each round. Messages already buffered are handled before the time is checked, since one read
// can bring several, or only part of one.
ServiceChild::Received ServiceChild::receive(
    const std::function<bool(Message&)>& take,
    const std::chrono::steady_clock::time_point& deadline) {
    for (;;) {
        bool malformed = false;
        while (auto m = takeMessage(pending, malformed)) {
            if (take(*m)) return Received::last;
        }
        if (malformed) return Received::gone;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Received::late;
        pollfd ready{fd, POLLIN, 0};
        // The cast above drops fractions: 1.7 ms left counts as 1 and polls for 2. Without the
        // extra one, poll could wake before the deadline.
        const int polled = poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) return Received::late;
        if (polled < 0) return Received::gone;
        char buffer[1 << 16];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Received::gone;  // the child ended (or was ended by GLib)
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<Access> ServiceChild::access() {
    if (!ask('A', 0, 0)) return std::nullopt;
    std::optional<Access> answer;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto got = receive(
        [&](Message& m) {
            if (m.kind != Message::access) return false;
            answer = m.answer;
            return true;
        },
        deadline);
    if (got != Received::last) end();
    return answer;
}

void ServiceChild::eachCalendar(Instant start, Instant end_, const CopyReader& readCopy,
                                const CalendarRead& each) {
    if (!ask('E', start, end_)) return;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + bound;
    auto until = deadline;  // brought forward to when the copies are read instead
    std::map<std::string, std::filesystem::path> waiting;  // listed, not answered: its copy
    auto take = [&](Message& m) {
        if (m.kind == Message::calendars) {
            for (Listed& l : m.listed) {
                std::error_code ec;
                if (!l.copy.empty() && std::filesystem::exists(l.copy, ec)) {
                    // With a bound of 8000 ms and a copyBound of 1000, a listing at 300 ms moves
                    // the end of the wait to 1300, while one at 7500 leaves it at 8000.
                    until = std::min(deadline, clock::now() + copyBound);
                } else {
                    l.copy.clear();
                }
                waiting.emplace(std::move(l.uid), std::move(l.copy));
            }
        } else if (m.kind == Message::calendar) {
            // A calendar already read from its copy is not read twice.
            if (!m.uid.empty() && !waiting.erase(m.uid)) return false;
            each(std::move(m.uid), std::move(m.components), std::move(m.covered));
        }
        return m.kind == Message::done;
    };
    for (;;) {
        const Received got = receive(take, until);
        if (got == Received::last) return;
        if (got == Received::gone || clock::now() >= deadline) break;
        // The copies of the calendars still waited for; a copy the service has not finished
        // a first sync into is no answer, and its calendar is waited for up to the bound.
        until = deadline;
        for (auto it = waiting.begin(); it != waiting.end();) {
            // Without a copy the calendar stays in the map, so the next receive() can still
            // deliver it; one told from its copy is erased, which makes the callback drop its late
            // answer.
            std::optional<std::string> copied;
            if (!it->second.empty()) copied = readCopy(it->second);
            if (!copied) {
                ++it;
                continue;
            }
            each(it->first, std::move(*copied), {});
            it = waiting.erase(it);
        }
        // No listed calendar is left to wait for, so the child, perhaps still held by a server, is
        // ended before its closing message.
        if (waiting.empty()) break;
    }
    end();
}

}  // namespace cv::cal::eds
