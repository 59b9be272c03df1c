#include "calendar/store/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "calendar/store/ics/bounds.h"

namespace cv::cal {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool readBoundedFile(int folder, const char* name, std::size_t limit, std::string& text,
                     bool& truncated) {
    // Never blocks on a FIFO put where a file was.
    const Fd file{openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    text.clear();
    truncated = false;
    if (file.fd < 0) return false;
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A sparse or huge file costs what the bound allows, not what it claims. One byte more
    // than the size is asked for: a short read that brings what the size promised is the end,
    // without a further read to see it.
    const std::size_t claimed =
        std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit);
    text.resize(claimed + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = read(file.fd, text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have == claimed) break;
        if (have < text.size()) continue;
        if (text.size() > limit) break;
        // The file grew while being read: go on in steps, within the bound.
        text.resize(std::min(text.size() * 2, limit + 1));
    }
    if (have <= limit) {
        text.resize(have);
        return true;
    }
    text.resize(limit);
    truncated = true;
    const auto lastBreak = text.rfind('\n');
    text.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
    return true;
}

std::string readSettingsFile(const std::filesystem::path& path) {
    std::string text;
    bool truncated = false;
    if (!readBoundedFile(AT_FDCWD, path.c_str(), ics::maxSettingsFileBytes, text, truncated)) {
        text.clear();
    }
    return text;
}

}  // namespace cv::cal
