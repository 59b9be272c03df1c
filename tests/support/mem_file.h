#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace cv::test {

// An in-memory file that stands in for one of the process's streams in a test.
class MemFile {
  public:
    MemFile() : fd_(memfd_create("capture", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int fd() const { return fd_; }
    // Everything written so far.
    std::string bytes() const {
        std::string data;
        char chunk[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
            if (n <= 0) break;
            data.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return data;
    }

  private:
    int fd_;
};

}  // namespace cv::test
