// The server's log on standard error, written so that it can never stop or stall the server:
// lines are handed to a writer thread and queued; the thread writes a line only when the
// descriptor can take it, so a reader that stops reading fills the queue, and lines that find
// it full are dropped and counted. Once writing works again the count is logged. A reader that
// has gone (the write fails) costs the lines, never the process.
//
// A line is written whole or not at all. A line is started only when the descriptor can take
// all of it at once: on a pipe, a line of up to PIPE_BUF bytes when it has a free page (the
// kernel writes such a line whole), a longer one when the pipe is empty. Only a line the
// descriptor cannot take at once (one longer than the pipe, or on a socket or terminal that
// takes part of it) is written in parts, and then its rest goes before any other line, even
// while the writer stops: nothing gives up on it but a descriptor that fails for good, or one
// that takes no more of it in the second the writer allows itself when it stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

namespace localclient {

class LogWriter {
public:
    // Bytes of lines waiting to be written at most; lines beyond it are dropped.
    static constexpr std::size_t maxQueuedBytes = 64 * 1024;

    // Says that `count` lines were dropped; called on the writer's thread once what was
    // queued after them is written, and at the end for those never said.
    using DropNotice = std::function<void(std::size_t count)>;

    // How long it goes on writing what is queued once it is told to stop, while the descriptor
    // takes none of it.
    static constexpr std::chrono::milliseconds stopGrace{1000};

    // Without a notice, the count is said on the descriptor itself as a log line.
    explicit LogWriter(int fd, std::size_t maxQueued = maxQueuedBytes, DropNotice notice = {},
                       std::chrono::milliseconds grace = stopGrace);
    LogWriter(LogWriter const&) = delete;
    LogWriter& operator=(LogWriter const&) = delete;
    // Writes what is queued, for at most its grace, then stops the thread.
    ~LogWriter();

    // Queues one whole line (ending in '\n'); never blocks on the descriptor, unless
    // holdOn(true) asked it to wait for room instead of dropping the line. False when the line
    // was dropped (the queue was full); a line taken is written after every line taken before it.
    bool write(std::string_view line);
    bool write(std::string&& line);
    // While on, write() waits for room in the queue: for lines that must not be lost (the
    // listening lines at start-up), however slowly the descriptor takes them.
    void holdOn(bool on);
    // Waits until every line queued so far is written (or given up: the reader has gone).
    void flush();

private:
    void run();
    bool writeLine(std::string_view line);
    // How many of `rest` bytes to write now: 0 while the descriptor can't take them (after a
    // wait of up to 100 ms), -1 when it has failed for good.
    long room(std::size_t rest, bool started);

    void sayDropped(std::size_t count);
    template <class Line> bool push(Line&& line);

    int fd_;
    std::size_t maxQueued_;
    std::chrono::milliseconds grace_;
    DropNotice notice_;
    std::size_t pipeCapacity_ = 0; // 0 when the descriptor is not a pipe
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
    bool holding_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// An ostream whose flushes hand complete lines to a LogWriter.
class LogStream : public std::ostream {
public:
    explicit LogStream(LogWriter& writer) : std::ostream(&buffer_), buffer_(writer) {}

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(LogWriter& writer) : writer_(writer) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(char const* s, std::streamsize n) override;
        int sync() override;

    private:
        LogWriter& writer_;
        std::string pending_;
    };
    Buffer buffer_;
};

} // namespace localclient
