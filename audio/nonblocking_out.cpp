#include "audio/nonblocking_out.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cv {

NonBlockingOut::NonBlockingOut(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
        usable_ = true;
    } else if ((S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) &&
               (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
        // O_NONBLOCK on fd itself would change the open file the parent may share with us. A
        // read-only one is written as it is: opened anew it would become writable, and a write
        // to it must fail.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own_ >= 0) {
            fd_ = own_;
            usable_ = true;
        }
    } else {
        usable_ = true;
    }
}

NonBlockingOut::~NonBlockingOut() {
    if (own_ >= 0) ::close(own_);
}

ssize_t NonBlockingOut::write(const iovec* pieces, int count) {
    for (;;) {
        ssize_t n;
        if (socket_) {
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(pieces);
            message.msg_iovlen = static_cast<std::size_t>(count);
            n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            n = ::writev(fd_, pieces, count);
        }
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace cv
