#include "calendar/store/thunderbird/private_copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace cv::cal::thunderbird {

namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// What tells that a file changed: its size and its modification time.
struct Shape {
    bool exists = false;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Shape& o) const {
        return exists == o.exists && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Shape shapeOf(const struct stat& st) {
    return {true, st.st_size, st.st_mtim};
}

Shape shapeOf(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return shapeOf(st);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// unwritten: the copy could not be made or written where it goes (no room, no write access).
enum class Copied { yes, absent, failed, unwritten };

bool noRoom(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

// Copies one file; its shape before the copy goes to before.
Copied copyFile(const fs::path& from, const fs::path& to, Shape& before) {
    const Fd in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return errno == ENOENT ? Copied::absent : Copied::failed;
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Copied::failed;
    before = shapeOf(st);
    const Fd out{open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (out.fd < 0) return Copied::unwritten;
    // In the kernel where it can; read and write where it cannot (another file system).
    for (;;) {
        const ssize_t n = copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return Copied::yes;
        if (errno == EINTR) continue;
        if (noRoom(errno)) return Copied::unwritten;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
            return Copied::failed;
        }
        if (lseek(in.fd, 0, SEEK_SET) != 0 || ftruncate(out.fd, 0) != 0 ||
            lseek(out.fd, 0, SEEK_SET) != 0) {
            return Copied::failed;
        }
        break;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Copied::failed;
        }
        if (n == 0) break;
        if (!writeAll(out.fd, buffer, static_cast<std::size_t>(n))) {
            return noRoom(errno) ? Copied::unwritten : Copied::failed;
        }
    }
    return Copied::yes;
}

// What the signal handler needs to remove the copies that exist. It may use nothing else: the
// process-wide table below, written before a slot is marked ready, read with lock-free atomics.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSlots = 32;
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kNameMax = 256;
enum SlotState : int { freeSlot, fillingSlot, readySlot };

struct Slot {
    std::atomic<int> state{freeSlot};
    char folder[kPathMax];
    char name[kNameMax];
};

Slot slots[kSlots];

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kEndingSignals) sigaddset(&set, sig);
    return set;
}

void append(char* to, std::size_t& at, std::size_t size, const char* text) {
    while (*text != '\0' && at + 1 < size) to[at++] = *text++;
    to[at] = '\0';
}

// Async-signal-safe only: unlink, rmdir, signal and raise.
void removeCopiesAndEnd(int sig) {
    for (Slot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) != readySlot) continue;
        for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
            char path[kPathMax + kNameMax + 16];
            std::size_t at = 0;
            append(path, at, sizeof path, slot.folder);
            append(path, at, sizeof path, "/");
            append(path, at, sizeof path, slot.name);
            append(path, at, sizeof path, suffix);
            unlink(path);
        }
        rmdir(slot.folder);
    }
    // The signal ends the process as it would have without us.
    signal(sig, SIG_DFL);
    raise(sig);
}

void installHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = removeCopiesAndEnd;
        action.sa_mask = endingSignals();
        for (const int sig : kEndingSignals) {
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) != 0) continue;
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
            sigaction(sig, &action, nullptr);
        }
    });
}

// Made and told to the handler with the ending signals held back, so that no signal finds the
// folder made but not yet in the table. -1 when the table is full or a name too long: then only
// the destructor removes the folder.
int makeFolder(std::string& pattern, const std::string& name) {
    const sigset_t ending = endingSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    int taken = -1;
    if (mkdtemp(pattern.data()) == nullptr) {
        taken = -2;
    } else if (pattern.size() < kPathMax && name.size() < kNameMax) {
        for (int i = 0; i < kSlots && taken < 0; ++i) {
            int expected = freeSlot;
            if (!slots[i].state.compare_exchange_strong(expected, fillingSlot)) continue;
            std::memcpy(slots[i].folder, pattern.c_str(), pattern.size() + 1);
            std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
            slots[i].state.store(readySlot, std::memory_order_release);
            taken = i;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return taken;
}

// TMPDIR first; /tmp when TMPDIR is missing, not ours to write, or full.
std::vector<fs::path> temporaryRoots() {
    std::vector<fs::path> roots;
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/' && fs::path(t) != "/tmp") {
        roots.emplace_back(t);
    }
    roots.emplace_back("/tmp");
    return roots;
}

}  // namespace

PrivateCopy::PrivateCopy(fs::path folder) : folder(std::move(folder)) {}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : folder(std::move(other.folder)), copied(std::move(other.copied)), slot(other.slot) {
    other.folder.clear();
    other.slot = -1;
}

PrivateCopy::~PrivateCopy() {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (slot >= 0) slots[slot].state.store(freeSlot, std::memory_order_release);
}

std::optional<PrivateCopy> PrivateCopy::of(const fs::path& database) {
    installHandlersOnce();
    for (const fs::path& root : temporaryRoots()) {
        bool unwritten = false;
        std::optional<PrivateCopy> copy = under(root, database, unwritten);
        if (copy || !unwritten) return copy;
    }
    return std::nullopt;
}

std::optional<PrivateCopy> PrivateCopy::under(const fs::path& root, const fs::path& database,
                                              bool& unwritten) {
    std::string pattern = (root / "cvcal-store-XXXXXX").string();
    const int slot = makeFolder(pattern, database.filename().string());  // mkdtemp makes it 0700
    if (slot == -2) {
        unwritten = true;
        return std::nullopt;
    }
    PrivateCopy copy{fs::path(pattern)};
    copy.slot = slot;
    copy.copied = copy.folder / database.filename();

    // The database first, then its logs; then nothing may have changed since it was read.
    struct Part {
        fs::path from;
        fs::path to;
        Shape before;
    };
    Part parts[] = {{database, copy.copied, {}},
                    {database.string() + "-wal", copy.copied.string() + "-wal", {}},
                    {database.string() + "-journal", copy.copied.string() + "-journal", {}}};
    for (Part& part : parts) {
        const Copied result = copyFile(part.from, part.to, part.before);
        unwritten = result == Copied::unwritten;
        if (result == Copied::failed || unwritten) return std::nullopt;
        if (result == Copied::absent && &part == &parts[0]) return std::nullopt;
    }
    for (const Part& part : parts) {
        if (!(shapeOf(part.from) == part.before)) return std::nullopt;
    }
    return copy;
}

}  // namespace cv::cal::thunderbird
