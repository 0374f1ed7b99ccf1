#include "localclient/log_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace localclient {

namespace {

// How often the writer thread, waiting for the descriptor, looks whether it should stop.
constexpr int pollMs = 100;
constexpr auto flushLimit = std::chrono::seconds(1);

} // namespace

LogWriter::LogWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, flushLimit, [this] { return queue_.empty(); });
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LogWriter::write(std::string_view line) {
    {
        std::lock_guard lock(mutex_);
        if (queuedBytes_ + line.size() > maxQueuedBytes) {
            ++dropped_;
            return;
        }
        queue_.emplace_back(line);
        queuedBytes_ += line.size();
    }
    wake_.notify_all();
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping, nothing left
        std::string line = std::move(queue_.front());
        lock.unlock();
        bool const written = writeAll(line);
        lock.lock();
        if (!written && stopping_) return;
        queue_.pop_front();
        queuedBytes_ -= line.size();
        if (!written) ++dropped_;
        if (queue_.empty()) {
            if (dropped_ > 0 && written) {
                std::string const notice = "localclient: " + std::to_string(dropped_) +
                                           " log lines dropped (standard error was not taking "
                                           "them)\n";
                dropped_ = 0;
                lock.unlock();
                writeAll(notice);
                lock.lock();
            }
            wake_.notify_all(); // the destructor may wait for an empty queue
        }
    }
}

// Writes a line, waiting for the descriptor to take it; false when it fails for good or when
// the writer is told to stop while waiting.
bool LogWriter::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd out{fd_, POLLOUT, 0};
        int const ready = ::poll(&out, 1, pollMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            continue;
        }
        if ((out.revents & (POLLERR | POLLNVAL)) != 0) return false;
        ssize_t const n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false; // the reader has gone, or the descriptor is unusable
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
