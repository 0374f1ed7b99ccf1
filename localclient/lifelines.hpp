// What stops the server besides a signal: the end of the process that started it
// (--exit-with-parent), and the end of the reader of its events on standard output
// (--events -). Each calls its `ended` once, on the event loop, as the signal handler runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <functional>
#include <string>

namespace localclient {

using Ended = std::function<void()>;

// Watches the process `parent` (getppid() as the program began) through a pidfd, which
// becomes readable when that process ends, whichever of its threads started this one; where
// the kernel has no pidfd, getppid() is asked every 100 ms (it changes when an orphan is
// adopted). A parent that is gone by now is noticed at once: one whose pidfd cannot be had
// (ESRCH), one no longer our parent, or process 1, which adopts orphans. Throws
// std::runtime_error when the parent cannot be watched (it is outside this PID namespace).
class ParentWatch {
public:
    ParentWatch(boost::asio::io_context& ioc, pid_t parent, Ended ended);
    ParentWatch(ParentWatch const&) = delete;
    ParentWatch& operator=(ParentWatch const&) = delete;

private:
    void poll();
    void end();

    pid_t parent_;
    Ended ended_;
    boost::asio::posix::stream_descriptor pidfd_;
    boost::asio::steady_timer timer_;
};

// Watches the descriptor `fd`, a pipe or a socket, for its reader's end: the pipe's last
// reader closed it, or the socket's peer hung up. Other kinds of output (a file, a terminal)
// have no reader to lose, and are not watched.
class ReaderWatch {
public:
    ReaderWatch(boost::asio::io_context& ioc, int fd, Ended ended);
    ReaderWatch(ReaderWatch const&) = delete;
    ReaderWatch& operator=(ReaderWatch const&) = delete;

private:
    void wait();

    Ended ended_;
    boost::asio::posix::stream_descriptor watched_; // a duplicate of the descriptor
};

} // namespace localclient
