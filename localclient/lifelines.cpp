#include "localclient/lifelines.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace localclient {

namespace {

// pidfd_open(2), which the C library of Debian 12 does not wrap; -1 with errno on failure.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

ParentWatch::ParentWatch(boost::asio::io_context& ioc, pid_t parent, Ended ended)
    : parent_(parent), ended_(std::move(ended)), pidfd_(ioc), timer_(ioc) {
    if (parent_ == 0)
        throw std::runtime_error("--exit-with-parent: the parent process is outside this PID "
                                 "namespace, where it cannot be watched");
    int const fd = parent_ == 1 ? -1 : openPidfd(parent_);
    int const error = errno;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        pidfd_.assign(fd);
    }
    // Gone before the watch began: adopted already, reaped already, or a pidfd of a process
    // that is not our parent any more.
    if (parent_ == 1 || ::getppid() != parent_ || (fd < 0 && error == ESRCH)) {
        end();
        return;
    }
    if (fd < 0) {
        poll();
        return;
    }
    pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [this](boost::system::error_code ec) {
                          if (ec == boost::asio::error::operation_aborted) return;
                          ended_();
                      });
}

void ParentWatch::poll() {
    if (::getppid() != parent_) return ended_();
    timer_.expires_after(std::chrono::milliseconds(100));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) poll();
    });
}

void ParentWatch::end() {
    boost::asio::post(timer_.get_executor(), [this] { ended_(); });
}

ReaderWatch::ReaderWatch(boost::asio::io_context& ioc, int fd, Ended ended)
    : ended_(std::move(ended)), watched_(ioc) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return;
    int const copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return;
    watched_.assign(copy);
    wait();
}

// The event loop is woken by an error or a hang-up on the descriptor (a pipe's write end has
// nothing else to wake it for an error wait); poll(2) with no events asked tells which.
void ReaderWatch::wait() {
    watched_.async_wait(
        boost::asio::posix::descriptor_base::wait_error, [this](boost::system::error_code ec) {
            if (ec == boost::asio::error::operation_aborted) return;
            pollfd out{watched_.native_handle(), 0, 0};
            if (!ec && ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) == 0)
                return wait();
            ended_();
        });
}

} // namespace localclient
