#include "localclient/log_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace localclient {

namespace {

using Clock = std::chrono::steady_clock;

// How often the writer thread, waiting for the descriptor, looks whether it should stop.
constexpr int pollMs = 100;
// How often it looks whether a pipe has emptied, for a line longer than PIPE_BUF.
constexpr auto emptyPoll = std::chrono::milliseconds(10);
// How long the writer, woken by a line, waits for more before it writes.
constexpr auto lingerFor = std::chrono::microseconds(500);
// Bytes of lines written together at most, to a descriptor that is not a pipe.
constexpr std::size_t batchBytes = 64 * 1024;

// The bytes a pipe holds when full; 0 for a descriptor that is not a pipe.
std::size_t pipeCapacity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    int const size = ::fcntl(fd, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

} // namespace

LogWriter::LogWriter(int fd, std::size_t maxQueued, DropNotice notice,
                     std::chrono::milliseconds grace)
    : fd_(fd), maxQueued_(maxQueued), grace_(grace), notice_(std::move(notice)),
      pipeCapacity_(pipeCapacity(fd)), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, grace_, [this] { return queue_.empty(); });
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // What was dropped and not said yet, with what was still queued: with a notice of its
    // own, it is said elsewhere.
    dropped_ += queue_.size();
    if (dropped_ > 0 && notice_) notice_(dropped_);
}

void LogWriter::holdOn(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
}

void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return queue_.empty(); });
}

void LogWriter::sayDropped(std::size_t count) {
    if (notice_) return notice_(count);
    writeLine("localclient: " + std::to_string(count) +
              " log lines dropped (standard error was not taking them)\n");
}

bool LogWriter::write(std::string_view line) {
    return push(line);
}

bool LogWriter::write(std::string&& line) {
    return push(std::move(line));
}

template <class Line> bool LogWriter::push(Line&& line) {
    bool wasEmpty = false;
    {
        std::unique_lock lock(mutex_);
        // A line longer than the whole queue waits for an empty one.
        if (holding_)
            wake_.wait(lock,
                       [&] { return queue_.empty() || queuedBytes_ + line.size() <= maxQueued_; });
        if (queuedBytes_ + line.size() > maxQueued_ && !(holding_ && queue_.empty())) {
            ++dropped_;
            return false;
        }
        wasEmpty = queue_.empty();
        queuedBytes_ += line.size();
        queue_.emplace_back(std::forward<Line>(line));
    }
    // The writer waits only on an empty queue: lines that come while it writes are taken
    // with the next write, without a wake-up each.
    if (wasEmpty) wake_.notify_all();
    return true;
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return; // stopping, nothing left
            // Woken by a line: the lines that follow it within a moment go in the same write,
            // for a wake-up and a write per burst rather than per line.
            if (!stopping_ && !holding_) {
                lock.unlock();
                std::this_thread::sleep_for(lingerFor);
                lock.lock();
            }
        }
        // The lines stay at the front of the queue until they are written: the queue is
        // empty only when no line is under way. Lines that fit together in one write go in
        // one, but on a pipe, which a line at a time fills to the brim.
        std::size_t const limit = pipeCapacity_ != 0 ? 0 : batchBytes;
        std::size_t taken = 1;
        std::size_t size = queue_.front().size();
        while (taken < queue_.size() && size + queue_[taken].size() <= limit)
            size += queue_[taken++].size();
        std::string lines;
        if (taken == 1) {
            lines = std::move(queue_.front());
        } else {
            lines.reserve(size);
            for (std::size_t i = 0; i < taken; ++i)
                lines += queue_[i];
        }
        lock.unlock();
        bool const written = writeLine(lines);
        lock.lock();
        if (!written && stopping_) return;
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
        queuedBytes_ -= lines.size();
        if (!written) dropped_ += taken;
        if (queue_.empty() && dropped_ > 0 && written) {
            auto const count = dropped_;
            dropped_ = 0;
            lock.unlock();
            sayDropped(count);
            lock.lock();
        }
        // The destructor and flush() may wait for an empty queue, a held write for room.
        wake_.notify_all();
    }
}

// Writes one line, none of it or all of it before anything else. False when it was not
// written: the writer was told to stop before a byte of it went (or, with part of it out,
// the descriptor took no more of it for its grace after that), or the descriptor failed for
// good (its reader has gone: nothing more of it can be read).
bool LogWriter::writeLine(std::string_view line) {
    std::size_t done = 0;
    std::optional<Clock::time_point> stopSeen;
    while (done < line.size()) {
        if (!stopSeen) {
            std::lock_guard lock(mutex_);
            if (stopping_) stopSeen = Clock::now();
        }
        if (stopSeen && (done == 0 || Clock::now() - *stopSeen >= grace_)) return false;
        long const n = room(line.size() - done, done > 0);
        if (n < 0) return false;
        if (n == 0) continue;
        ssize_t const written = ::write(fd_, line.data() + done, static_cast<std::size_t>(n));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false; // the reader has gone, or the descriptor is unusable
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

long LogWriter::room(std::size_t rest, bool started) {
    pollfd out{fd_, POLLOUT, 0};
    int const ready = ::poll(&out, 1, pollMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((out.revents & (POLLERR | POLLNVAL)) != 0) return -1;
    // Not a pipe: it takes what it can, and the rest follows.
    if (pipeCapacity_ == 0) return static_cast<long>(rest);
    // A pipe that polls writable has a free page: it takes up to PIPE_BUF bytes whole.
    if (rest <= PIPE_BUF) return static_cast<long>(rest);
    // More than that goes whole only into an empty pipe, as much as the pipe holds.
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0) return PIPE_BUF; // can't tell: a page at a time
    if (unread == 0) return static_cast<long>(std::min(rest, pipeCapacity_));
    // The rest of a line longer than the pipe goes a page at a time, as the reader makes
    // room; a line not started yet waits for the pipe to empty.
    if (started) return PIPE_BUF;
    std::this_thread::sleep_for(emptyPoll);
    return 0;
}

LogStream::Buffer::int_type LogStream::Buffer::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
}

std::streamsize LogStream::Buffer::xsputn(char const* s, std::streamsize n) {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
}

int LogStream::Buffer::sync() {
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
        writer_.write(std::string_view(pending_).substr(start, end + 1 - start));
    pending_.erase(0, start);
    return 0;
}

} // namespace localclient
