#include "calendar/store/thunderbird/private_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

bool writeAt(int fd, const char* data, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// unwritten: the copy could not be made or written where it goes (no room, no write access).
enum class Copied { yes, absent, failed, unwritten };

bool noRoom(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

// Copies length bytes at offset, in the kernel where it can, by read and write where it
// cannot (another file system).
Copied copyRange(int in, int out, off_t offset, off_t length) {
    loff_t from = offset;
    loff_t to = offset;
    const loff_t end = offset + length;
    bool kernel = true;
    char buffer[1 << 16];
    while (from < end) {
        const auto want = static_cast<std::size_t>(std::min<loff_t>(end - from, 1 << 30));
        ssize_t n;
        if (kernel) {
            n = copy_file_range(in, &from, out, &to, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernel = false;
                continue;
            }
        } else {
            n = pread(in, buffer, std::min(want, sizeof buffer), from);
            if (n > 0 && !writeAt(out, buffer, static_cast<std::size_t>(n), to)) {
                return noRoom(errno) ? Copied::unwritten : Copied::failed;
            }
            if (n > 0) {
                from += n;
                to += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return noRoom(errno) ? Copied::unwritten : Copied::failed;
        }
        if (n == 0) break;  // it shrank: the shapes will tell
    }
    return Copied::yes;
}

// Copies one file of at most maxBytes, its holes as holes: a sparse file claiming gigabytes
// costs only what it holds. Its shape before the copy goes to before.
Copied copyFile(const fs::path& from, const fs::path& to, Shape& before, std::size_t maxBytes) {
    // Never blocks on a FIFO put where the store was.
    const Fd in{open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (in.fd < 0) return errno == ENOENT ? Copied::absent : Copied::failed;
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Copied::failed;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return Copied::failed;
    }
    before = shapeOf(st);
    const Fd out{open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (out.fd < 0) return Copied::unwritten;
    const off_t size = st.st_size;
    for (off_t at = 0; at < size;) {
        off_t data = lseek(in.fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) data = at;                // no holes known here: all of it is data
        if (data >= size) break;
        off_t hole = lseek(in.fd, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        const Copied copied = copyRange(in.fd, out.fd, data, hole - data);
        if (copied != Copied::yes) return copied;
        at = hole;
    }
    // The size, with a hole at the end where the file has one.
    if (ftruncate(out.fd, size) != 0) return noRoom(errno) ? Copied::unwritten : Copied::failed;
    return Copied::yes;
}

// What the signal handler needs to remove the copies that exist. It may use nothing else: the
// process-wide table below, written before a slot is marked ready, read with lock-free atomics.
// Every signal that ends a process by default and can be caught. SIGKILL cannot: what it
// leaves, a later run removes (removeLeftovers).
constexpr int kEndingSignals[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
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

// The user's own runtime folder first, where no other user can fill the space; then TMPDIR;
// /tmp when those are missing, not ours to write, or full.
std::vector<fs::path> temporaryRoots() {
    std::vector<fs::path> roots;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && r[0] == '/') {
        struct stat st {};
        if (stat(r, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
            roots.emplace_back(r);
        }
    }
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/' && fs::path(t) != "/tmp") {
        if (roots.empty() || roots.front() != fs::path(t)) roots.emplace_back(t);
    }
    roots.emplace_back("/tmp");
    return roots;
}

constexpr const char* folderPrefix = "cvcal-store-";

// The process that made a folder of ours, from its name (prefix, pid, '-', mkdtemp's six
// characters), or -1 when the name is not one of ours.
pid_t makerOf(std::string_view name) {
    if (!name.starts_with(folderPrefix)) return -1;
    name.remove_prefix(std::string_view(folderPrefix).size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || name.size() != dash + 7) {
        return -1;
    }
    pid_t pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        pid = pid * 10 + (name[i] - '0');
    }
    for (const char c : name.substr(dash + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return -1;
    }
    return pid;
}

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// Removes the copies that earlier runs of this user left under root when a signal that cannot
// be caught ended them: folders of our name, owned by us, whose process is gone, untouched
// for longer than any run holds a copy (a process of another pid namespace may share the
// folder). Nothing is followed through a link, and nothing of another user is touched.
void removeLeftovers(const fs::path& root) {
    const std::unique_ptr<DIR, DirClose> dir(opendir(root.c_str()));
    if (!dir) return;
    const int rootFd = dirfd(dir.get());
    const time_t now = time(nullptr);
    while (const dirent* entry = readdir(dir.get())) {
        const pid_t pid = makerOf(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (fstatat(rootFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid() || now - st.st_mtime < PrivateCopy::leftoverAge) {
            continue;
        }
        const int fd =
            openat(rootFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        DIR* inner = fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino &&
                             opened.st_dev == st.st_dev && opened.st_uid == geteuid()
                         ? fdopendir(fd)
                         : nullptr;
        if (!inner) {
            close(fd);
            continue;
        }
        const std::unique_ptr<DIR, DirClose> files(inner);
        while (const dirent* file = readdir(inner)) {
            const std::string_view name = file->d_name;
            if (name != "." && name != "..") unlinkat(fd, file->d_name, 0);
        }
        unlinkat(rootFd, entry->d_name, AT_REMOVEDIR);
    }
}

}  // namespace

PrivateCopy::PrivateCopy(fs::path folder) : folder(std::move(folder)) {}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : folder(std::move(other.folder)), copied(std::move(other.copied)), slot(other.slot) {
    other.folder.clear();
    other.slot = -1;
}

void PrivateCopy::removeLeftoversOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const fs::path& root : temporaryRoots()) removeLeftovers(root);
    });
}

PrivateCopy::~PrivateCopy() {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (slot >= 0) slots[slot].state.store(freeSlot, std::memory_order_release);
}

std::optional<PrivateCopy> PrivateCopy::of(const fs::path& database, std::size_t maxBytes) {
    installHandlersOnce();
    removeLeftoversOnce();
    for (const fs::path& root : temporaryRoots()) {
        bool unwritten = false;
        std::optional<PrivateCopy> copy = under(root, database, maxBytes, unwritten);
        if (copy || !unwritten) return copy;
    }
    return std::nullopt;
}

std::optional<PrivateCopy> PrivateCopy::under(const fs::path& root, const fs::path& database,
                                              std::size_t maxBytes, bool& unwritten) {
    std::string pattern = (root / (folderPrefix + std::to_string(getpid()) + "-XXXXXX")).string();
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
        const Copied result = copyFile(part.from, part.to, part.before, maxBytes);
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
