// The server's log on standard error, written so that it can never stop or stall the server:
// lines are handed to a writer thread and queued; the thread writes a line only when the
// descriptor can take it, so a reader that stops reading fills the queue, and lines that find
// it full are dropped and counted. Once writing works again the count is logged. A reader that
// has gone (the write fails) costs the lines, never the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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

    explicit LogWriter(int fd);
    LogWriter(LogWriter const&) = delete;
    LogWriter& operator=(LogWriter const&) = delete;
    // Writes what is queued, for at most a second, then stops the thread.
    ~LogWriter();

    // Queues one whole line (ending in '\n'); never blocks on the descriptor.
    void write(std::string_view line);

private:
    void run();
    bool writeAll(std::string_view bytes);

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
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
