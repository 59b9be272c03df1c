#include "common/standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace cv {

void openClosedStandardStreams() {
    const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as every lower one is open.
        const int opened = open("/dev/null", modes[fd]);
        if (opened != fd && opened >= 0) close(opened);
    }
}

}  // namespace cv
