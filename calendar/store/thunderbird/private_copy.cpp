#include "calendar/store/thunderbird/private_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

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

enum class Copied { yes, absent, failed };

// Copies one file; its shape before the copy goes to before.
Copied copyFile(const fs::path& from, const fs::path& to, Shape& before) {
    const Fd in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return errno == ENOENT ? Copied::absent : Copied::failed;
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Copied::failed;
    before = shapeOf(st);
    const Fd out{open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (out.fd < 0) return Copied::failed;
    // In the kernel where it can; read and write where it cannot (another file system).
    for (;;) {
        const ssize_t n = copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return Copied::yes;
        if (errno == EINTR) continue;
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
        if (!writeAll(out.fd, buffer, static_cast<std::size_t>(n))) return Copied::failed;
    }
    return Copied::yes;
}

fs::path temporaryRoot() {
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') return t;
    return "/tmp";
}

}  // namespace

PrivateCopy::PrivateCopy(fs::path folder) : folder(std::move(folder)) {}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : folder(std::move(other.folder)), copied(std::move(other.copied)) {
    other.folder.clear();
}

PrivateCopy::~PrivateCopy() {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

std::optional<PrivateCopy> PrivateCopy::of(const fs::path& database) {
    std::string pattern = (temporaryRoot() / "cvcal-store-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::nullopt;  // mkdtemp makes it 0700
    PrivateCopy copy{fs::path(pattern)};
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
        if (result == Copied::failed) return std::nullopt;
        if (result == Copied::absent && &part == &parts[0]) return std::nullopt;
    }
    for (const Part& part : parts) {
        if (!(shapeOf(part.from) == part.before)) return std::nullopt;
    }
    return copy;
}

}  // namespace cv::cal::thunderbird
