#include "standard_streams.hpp"

#include "failure.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

void openClosedStandardStreams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is taken, and every lower standard one is open by now.
        int opened;
        do {
            opened = ::open("/dev/null", O_RDWR);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) fail("open /dev/null: " + systemErrorText(errno));
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace platform
