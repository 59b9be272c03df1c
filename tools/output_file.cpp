/*
 * Writes a file through a raw descriptor and keeps the text of a failure in error_. The
 * constructor opens it, begin() empties it, write() goes on at the file position and writeAt() at
 * a given offset, until close() or discard() sets fd_ to -1.
 */
#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cv::frames {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    // With O_EXCL, success proves that this call created the file, so discard() may unlink it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        created_ = true;
        return;
    }
    if (errno == EEXIST) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) fail();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Must directly follow the failed call, before errno changes.
bool OutputFile::fail() {
    error_ = std::strerror(errno);
    return false;
}

bool OutputFile::begin() {
    if (fd_ < 0) return false;
    struct stat st {};
    // A pipe or a terminal (--plot /dev/stdout) cannot be emptied, and needs not be.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) return fail();
    return true;
}

bool OutputFile::write(const void* data, std::size_t size) {
    if (fd_ < 0) return false;
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        // Interrupted before any byte was written, so the same range is tried again; a short write
        // advances p instead.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::writeAt(uint64_t offset, const void* data, std::size_t size) {
    if (fd_ < 0) return false;
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite leaves the file position alone, so a later write() continues where the last one
        // ended.
        const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::close() {
    if (fd_ < 0) return ok();
    const int fd = fd_;
    // Cleared first, so the destructor cannot close the number again.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail();
    // error_ is never cleared, so an earlier failed write makes this false too.
    return ok();
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(path_.c_str());
    created_ = false;
}

}  // namespace cv::frames
