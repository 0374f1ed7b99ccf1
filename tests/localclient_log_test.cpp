// localclient's log: the rate limit on connection lines (LogLimiter, on a fake clock, in a
// table of cases), the writer that never cuts a line when standard error is full (LogWriter,
// on pipes of its own), and the real executable under a churn of connections, as a child
// process, whose log stays bounded and sums up what it held back.
#include "localclient/log_limiter.hpp"
#include "localclient/log_writer.hpp"

#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using localclient::LogLimiter;
using Clock = LogLimiter::Clock;
using Line = LogLimiter::Line;

// ---------------------------------------------------------------------------------------------
// LogLimiter: each case is a script of calls at times (in ms from an arbitrary start) and
// what each must answer.

enum class Call { open, closed, summary, due, finish };

struct Step {
    int ms;
    Call call;
    std::uint64_t id = 0; // for open and closed
    std::string expected; // "write" or "hold"; a summary's text or "none"; a due time in ms
};

struct LimiterCase {
    std::string name;
    std::size_t linesPerSecond;
    std::vector<Step> steps;
};

std::string more(int count) {
    return LogLimiter::summaryText(static_cast<std::uint64_t>(count));
}

// `count` connections with ids from `first`, each opened and closed at `ms`, all written.
std::vector<Step> writtenPairs(int ms, std::uint64_t first, int count) {
    std::vector<Step> steps;
    for (std::uint64_t id = first; id < first + static_cast<std::uint64_t>(count); ++id) {
        steps.push_back({ms, Call::open, id, "write"});
        steps.push_back({ms, Call::closed, id, "write"});
    }
    return steps;
}

std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<LimiterCase> limiterCases() {
    return {
        {"AtTheDefaultRateEverythingIsWritten", LogLimiter::defaultLinesPerSecond,
         concat({writtenPairs(0, 1, 50),
                 {{999, Call::summary, 0, "none"}, {999, Call::due, 0, "none"}},
                 writtenPairs(1000, 51, 50),
                 {{5000, Call::finish, 0, "none"}}})},
        {"TheLineBeyondTheDefaultRateIsHeldBack", LogLimiter::defaultLinesPerSecond,
         concat({writtenPairs(0, 1, 50),
                 {{10, Call::open, 51, "hold"},
                  {10, Call::due, 0, "none"}, // still open: in no summary yet
                  {20, Call::closed, 51, "hold"},
                  {20, Call::due, 0, "1000"},
                  {999, Call::summary, 0, "none"},
                  {1000, Call::summary, 0, more(1)},
                  {1000, Call::summary, 0, "none"},
                  {1000, Call::due, 0, "none"}}})},
        {"BeyondTheRateOpenAndCloseAreHeldAndCountedOnce",
         2,
         {{0, Call::open, 1, "write"},
          {0, Call::closed, 1, "write"},
          {1, Call::open, 2, "hold"},
          {2, Call::closed, 2, "hold"},
          {3, Call::open, 3, "hold"},
          {4, Call::closed, 3, "hold"},
          {1000, Call::summary, 0, more(2)}}},
        {"AConnectionShownOpenWhoseCloseIsHeldIsCounted",
         2,
         {{0, Call::open, 1, "write"},
          {0, Call::open, 2, "write"},
          {5, Call::closed, 1, "hold"},
          {6, Call::closed, 2, "hold"},
          {1000, Call::summary, 0, more(2)}}},
        {"AConnectionHeldOpenIsNeverShownClosedAndCountedOnceClosed",
         2,
         {{0, Call::open, 1, "write"},
          {0, Call::open, 2, "write"},
          {0, Call::open, 3, "hold"},
          {1000, Call::summary, 0, "none"},
          // A quiet second later: its closed line would have room, but the log never showed
          // it open; it is counted in the window it closed in.
          {5000, Call::closed, 3, "hold"},
          {5000, Call::due, 0, "6000"},
          {5999, Call::summary, 0, "none"},
          {6000, Call::summary, 0, more(1)},
          {6000, Call::closed, 1, "write"}}},
        {"AConnectionStillOpenIsInNoSummary",
         1,
         {{0, Call::open, 1, "write"},
          {1, Call::open, 2, "hold"},
          {1000, Call::due, 0, "none"},
          {1000, Call::summary, 0, "none"},
          {5000, Call::finish, 0, "none"},
          {6000, Call::closed, 2, "hold"},
          {6000, Call::due, 0, "7000"},
          {7000, Call::summary, 0, more(1)}}},
        {"AWindowStartsWithTheFirstLineAfterTheLastOneEnded",
         2,
         {{0, Call::open, 1, "write"},
          {999, Call::open, 2, "write"},
          {999, Call::closed, 1, "hold"},
          {1000, Call::summary, 0, more(1)},
          // Not on a grid of whole seconds: the next window is 1500..2500.
          {1500, Call::open, 4, "write"},
          {1500, Call::open, 5, "write"},
          {2000, Call::closed, 4, "hold"},
          {2499, Call::closed, 5, "hold"},
          {2499, Call::due, 0, "2500"},
          {2499, Call::summary, 0, "none"},
          {2500, Call::open, 8, "write"}, // a summary left untaken waits (see below)
          {2500, Call::summary, 0, more(2)}}},
        {"ASummaryNotTakenBeforeTheNextWindowIsCarriedNotLost",
         1,
         {{0, Call::open, 1, "write"},
          {1, Call::closed, 1, "hold"},
          {2, Call::open, 2, "hold"},
          {3, Call::closed, 2, "hold"},
          {3000, Call::open, 4, "write"},
          {3001, Call::closed, 4, "hold"},
          // Due since the first window ended; the second window's one is not due yet.
          {3001, Call::due, 0, "1000"},
          {3001, Call::summary, 0, more(2)},
          {3001, Call::due, 0, "4000"},
          {3999, Call::summary, 0, "none"},
          {4000, Call::summary, 0, more(1)}}},
        {"BothDueAtOnceComeInOneSummary",
         1,
         {{0, Call::open, 1, "write"},
          {1, Call::closed, 1, "hold"},
          {3000, Call::open, 3, "write"},
          {3001, Call::closed, 3, "hold"},
          {4000, Call::summary, 0, more(2)}}},
        {"OnStopTheCountSoFarComesDueOrNot",
         1,
         {{0, Call::open, 1, "write"},
          {1, Call::open, 2, "hold"},
          {2, Call::closed, 1, "hold"},
          {2, Call::closed, 2, "hold"},
          {3, Call::finish, 0, more(2)},
          {4, Call::finish, 0, "none"},
          {1000, Call::summary, 0, "none"}}},
        {"ASingleConnectionIsNamedSo",
         0,
         {{0, Call::open, 1, "hold"},
          {0, Call::closed, 1, "hold"},
          {1000, Call::summary, 0, "localclient: 1 more connection opened and closed"}}},
        {"ManyConnectionsInOneSummary",
         0,
         {{0, Call::open, 1, "hold"},
          {1, Call::open, 2, "hold"},
          {1, Call::closed, 1, "hold"},
          {2, Call::closed, 2, "hold"},
          {1000, Call::summary, 0, "localclient: 2 more connections opened and closed"}}},
    };
}

class LogLimiterCases : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LogLimiterCases, AnswerEachCallAsScripted) {
    const LimiterCase& c = GetParam();
    const Clock::time_point start = Clock::time_point{} + 3600s;
    LogLimiter limiter(c.linesPerSecond);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const Clock::time_point now = start + std::chrono::milliseconds(step.ms);
        std::string answer;
        switch (step.call) {
        case Call::open:
        case Call::closed:
            answer =
                limiter.admit(now, step.id, step.call == Call::open ? Line::open : Line::closed)
                    ? "write"
                    : "hold";
            break;
        case Call::summary:
            answer = limiter.summary(now).value_or("none");
            break;
        case Call::finish:
            answer = limiter.finish().value_or("none");
            break;
        case Call::due: {
            const auto due = limiter.summaryDue();
            answer = due ? std::to_string(
                               std::chrono::duration_cast<std::chrono::milliseconds>(*due - start)
                                   .count())
                         : "none";
            break;
        }
        }
        ASSERT_EQ(answer, step.expected) << "step " << i << " at " << step.ms << " ms";
    }
}

void PrintTo(const LimiterCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLimiterCases, ::testing::ValuesIn(limiterCases()),
                         [](const ::testing::TestParamInfo<LimiterCase>& info) {
                             return info.param.name;
                         });

// A churn far beyond the rate, over several seconds: no window writes more than the rate, and
// every connection is either shown with both its lines or counted in one summary.
TEST(LogLimiter, AChurnIsBoundedAndEveryConnectionAccountedFor) {
    LogLimiter limiter;
    const Clock::time_point start = Clock::time_point{} + 3600s;
    std::uint64_t written = 0, counted = 0, shown = 0;
    std::optional<Clock::time_point> windowStart;
    std::uint64_t inWindow = 0;
    constexpr std::uint64_t connections = 20000;
    for (std::uint64_t id = 1; id <= connections; ++id) {
        const Clock::time_point now = start + std::chrono::microseconds(id * 250); // 4000/s
        if (auto line = limiter.summary(now)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(localclient: (\d+) more .*)")));
            counted += std::stoull(m[1]);
        }
        if (!windowStart || now - *windowStart >= LogLimiter::window) {
            windowStart = now;
            inWindow = 0;
        }
        const bool open = limiter.admit(now, id, Line::open);
        const bool closed = limiter.admit(now, id, Line::closed);
        EXPECT_FALSE(closed && !open) << "connection " << id << " shown closed, never open";
        written += open + closed;
        inWindow += open + closed;
        shown += open && closed;
        ASSERT_LE(inWindow, LogLimiter::defaultLinesPerSecond);
    }
    if (auto line = limiter.finish()) counted += std::stoull(line->substr(13));
    EXPECT_EQ(shown + counted, connections);
    EXPECT_LE(written, LogLimiter::defaultLinesPerSecond * 6); // 5 s of churn: 6 windows at most
}

// ---------------------------------------------------------------------------------------------
// LogWriter on a pipe that fills: what the reader gets is whole lines, in order.

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe(int size, bool nonBlocking) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = ends[0];
        write = ends[1];
        if (::fcntl(write, F_SETPIPE_SZ, size) < size) throw std::runtime_error("F_SETPIPE_SZ");
        if (nonBlocking) ::fcntl(write, F_SETFL, ::fcntl(write, F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
        ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeWriteEnd() { ::close(std::exchange(write, -1)); }
    // What the pipe holds now.
    std::string drain() const {
        std::string bytes;
        for (;;) {
            pollfd in{read, POLLIN, 0};
            if (::poll(&in, 1, 0) <= 0 || (in.revents & POLLIN) == 0) return bytes;
            char chunk[65536];
            const ssize_t n = ::read(read, chunk, sizeof chunk);
            if (n <= 0) return bytes;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

// Line `i`: its number and `length` bytes in all, the line end included.
std::string numberedLine(std::size_t i, std::size_t length) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(length - 1, static_cast<char>('a' + i % 26));
    return line + '\n';
}

// The lines of `bytes`, each checked whole: numbered in increasing order and of its length,
// apart from "dropped" notices. Returns how many numbered lines there were.
std::size_t expectWholeLines(const std::string& bytes, std::size_t length) {
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n')
        << "the last line is cut: ..." << bytes.substr(bytes.size() > 80 ? bytes.size() - 80 : 0);
    std::istringstream in(bytes);
    std::size_t count = 0;
    long last = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" log lines dropped (standard error was not taking them)") !=
            std::string::npos)
            continue;
        const long number = line.rfind("line ", 0) == 0 ? std::stol(line.substr(5)) : -1;
        EXPECT_GT(number, last) << "out of order or cut: " << line.substr(0, 80);
        if (number < 0) continue;
        EXPECT_EQ(line + '\n', numberedLine(static_cast<std::size_t>(number), length))
            << "line " << number << " is not whole";
        last = number;
        ++count;
    }
    return count;
}

// Destroys the writer (which gives the queue a second, then stops), draining the pipe when
// that does not end within 20 s (scaled) so that a writer stuck in a write lets go; false
// then. A writer that never stops on its own reaches the limit; one that stops after its
// second, however busy the machine, does not.
bool stopsInTime(std::unique_ptr<localclient::LogWriter> writer, Pipe& pipe, std::string& read) {
    auto done = std::async(std::launch::async, [&] { writer.reset(); });
    if (done.wait_for(testing_support::scaled(20s)) == std::future_status::ready) return true;
    while (done.wait_for(10ms) != std::future_status::ready)
        read += pipe.drain();
    return false;
}

struct WriterCase {
    std::string name;
    int pipeSize;
    bool nonBlocking;
    std::size_t lineLength;
};

void PrintTo(const WriterCase& c, std::ostream* out) {
    *out << c.name;
}

class LogWriterOnAFullPipe : public ::testing::TestWithParam<WriterCase> {};

// Lines logged into a pipe nobody reads until the writer has stopped: what was written of
// them is whole lines, the last one too, and stopping takes no more than its second.
TEST_P(LogWriterOnAFullPipe, WritesWholeLinesOnlyAndStops) {
    const WriterCase& c = GetParam();
    Pipe pipe(c.pipeSize, c.nonBlocking);
    auto writer = std::make_unique<localclient::LogWriter>(pipe.write);
    const std::size_t lines = 4 * static_cast<std::size_t>(c.pipeSize) / c.lineLength + 4;
    for (std::size_t i = 0; i < lines; ++i)
        writer->write(numberedLine(i, c.lineLength));
    std::this_thread::sleep_for(100ms); // the pipe fills
    std::string read;
    EXPECT_TRUE(stopsInTime(std::move(writer), pipe, read))
        << "the writer did not stop with standard error full";
    pipe.closeWriteEnd();
    read += pipe.drain();
    EXPECT_GE(expectWholeLines(read, c.lineLength), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriterOnAFullPipe,
    ::testing::Values(WriterCase{"ShortLinesNonBlocking", 4096, true, 100},
                      WriterCase{"ShortLinesBlocking", 65536, false, 100},
                      WriterCase{"PipeBufLinesNonBlocking", 16384, true, PIPE_BUF},
                      // Longer than PIPE_BUF, which the kernel would split: before the mend the
                      // last one was cut (non-blocking) or the writer hung in its write
                      // (blocking).
                      WriterCase{"LongLinesNonBlocking", 16384, true, 6000},
                      WriterCase{"LongLinesBlocking", 16384, false, 6000},
                      WriterCase{"LinesOfThePipesSizeNonBlocking", 16384, true, 16384}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

// Told to stop with its descriptor full, the writer goes on for its grace (a second), and no
// longer: a writer given an hour is still at it when one with the default would long have
// stopped (above), which no machine's slowness can bring about.
TEST(LogWriter, GoesOnForItsGraceWhenToldToStopWithTheDescriptorFull) {
    EXPECT_EQ(localclient::LogWriter::stopGrace, 1s);
    Pipe pipe(4096, true);
    auto writer = std::make_unique<localclient::LogWriter>(
        pipe.write, localclient::LogWriter::maxQueuedBytes, localclient::LogWriter::DropNotice{},
        1h);
    for (std::size_t i = 0; i < 200; ++i)
        writer->write(numberedLine(i, 100));
    std::this_thread::sleep_for(100ms); // the pipe fills
    auto done = std::async(std::launch::async, [&] { writer.reset(); });
    EXPECT_EQ(done.wait_for(3s), std::future_status::timeout) << "it stopped before its grace";
    while (done.wait_for(10ms) != std::future_status::ready)
        pipe.drain();
}

// A reader that takes the pipe a little at a time while lines of every length are logged:
// nothing is cut or mixed, and once the reader keeps up the dropped lines are reported.
TEST(LogWriter, ASlowReaderGetsWholeLinesInOrder) {
    Pipe pipe(16384, true);
    auto writer = std::make_unique<localclient::LogWriter>(pipe.write);
    std::string read;
    std::atomic<bool> reading = true;
    std::thread reader([&] {
        while (reading) {
            char chunk[700];
            pollfd in{pipe.read, POLLIN, 0};
            if (::poll(&in, 1, 10) > 0 && (in.revents & POLLIN) != 0) {
                const ssize_t n = ::read(pipe.read, chunk, sizeof chunk);
                if (n > 0) read.append(chunk, static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    constexpr std::size_t lengths[] = {40, 3000, PIPE_BUF, PIPE_BUF + 1, 9000, 200};
    std::vector<std::string> logged;
    for (std::size_t i = 0; i < 120; ++i) {
        std::string line = numberedLine(i, lengths[i % std::size(lengths)]);
        writer->write(line);
        logged.push_back(std::move(line));
    }
    std::this_thread::sleep_for(3s); // the reader takes ~700 KB/s at most: it falls behind
    writer->write(numberedLine(1000, 50));
    writer.reset();
    reading = false;
    reader.join();
    pipe.closeWriteEnd();
    read += pipe.drain();

    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), '\n');
    std::istringstream in(read);
    std::size_t next = 0, whole = 0;
    bool dropNotice = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" log lines dropped (standard error was not taking them)") !=
            std::string::npos) {
            dropNotice = true;
            continue;
        }
        ASSERT_EQ(line.rfind("line ", 0), 0u) << "cut or mixed: " << line.substr(0, 80);
        const std::size_t number = std::stoul(line.substr(5));
        if (number == 1000) continue;
        ASSERT_GE(number, next) << "out of order";
        ASSERT_EQ(line + '\n', logged[number]) << "line " << number << " is not whole";
        next = number + 1;
        ++whole;
    }
    EXPECT_GE(whole, 10u);
    // 120 lines of ~3.6 KB on average pass the 64 KiB queue: some were dropped and reported.
    EXPECT_TRUE(dropNotice) << read.size() << " bytes read";
}

// ---------------------------------------------------------------------------------------------
// The real localclient under a churn of connections.

using testing_support::ErrorOutput;
using testing_support::LocalClientProcess;
using testing_support::RawConnection;

struct ConnectionLog {
    std::set<std::uint64_t> opened, closed;
    std::uint64_t counted = 0; // the sum of the summaries
    std::size_t summaries = 0;
    std::size_t connectionLines = 0;
};

ConnectionLog readConnectionLog(const std::string& log) {
    static const std::regex connLine(R"(\[conn (\d+)\] (open from|closed).*)");
    static const std::regex summaryLine(
        R"(localclient: (\d+) more connections? opened and closed)");
    ConnectionLog out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, connLine)) {
            (m[2] == "closed" ? out.closed : out.opened).insert(std::stoull(m[1]));
            ++out.connectionLines;
        } else if (std::regex_match(line, m, summaryLine)) {
            out.counted += std::stoull(m[1]);
            ++out.summaries;
        }
    }
    return out;
}

// Connections shown with both their lines, and those counted in summaries, make up all of
// them; none is shown closed without being shown open.
std::uint64_t accountedFor(const ConnectionLog& log) {
    std::uint64_t shown = 0;
    for (const std::uint64_t id : log.closed)
        shown += log.opened.count(id);
    return shown + log.counted;
}

std::string logTail(const std::string& log) {
    constexpr std::size_t shown = 3000;
    return log.size() <= shown ? log : "..." + log.substr(log.size() - shown);
}

constexpr auto caseLimit = 60s;

TEST(LocalClientLog, AChurnOfConnectionsIsSummedUpAndTheLogStaysBounded) {
    testing_support::Watchdog watchdog(caseLimit, "churn of connections");
    LocalClientProcess server(LOCALCLIENT_PATH, {{}, ErrorOutput::file});
    constexpr std::uint64_t connections = 3000;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < connections; ++i) {
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.connected()) << "connection " << i;
        connection.close();
    }
    const auto churn = Clock::now() - start;
    std::printf("%llu connections opened and closed in %lld ms\n",
                static_cast<unsigned long long>(connections),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(churn).count()));
    // 6000 lines pass the rate of 100 a second if they come within a minute; 40 s leaves the
    // test's own limit room for the rest.
    ASSERT_LT(churn, 40s) << "too slow a churn to pass the rate";

    // Every connection is shown or counted once the last second has ended, without another
    // line to bring its summary out.
    ConnectionLog log;
    const auto deadline = Clock::now() + 10s;
    while ((log = readConnectionLog(server.log()), accountedFor(log)) < connections &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const auto active = Clock::now() - start;
    EXPECT_EQ(accountedFor(log), connections) << logTail(server.log());
    EXPECT_GE(log.summaries, 1u);
    EXPECT_GT(log.counted, 0u);
    for (const std::uint64_t id : log.closed)
        EXPECT_EQ(log.opened.count(id), 1u) << "connection " << id << " shown closed, never open";
    // At most the rate in each window of a second; unlimited, it would be 6000 lines.
    const auto windows = std::chrono::duration_cast<std::chrono::seconds>(active).count() + 2;
    const std::size_t allowed =
        LogLimiter::defaultLinesPerSecond * static_cast<std::size_t>(windows);
    EXPECT_LE(log.connectionLines, allowed);
    // Lines of at most 64 bytes ("[conn 2999] closed before the handshake: by the client"),
    // the summaries and the listening line.
    EXPECT_LE(server.log().size(), (allowed + static_cast<std::size_t>(windows) + 1) * 64);

    EXPECT_EQ(server.stop(), 0);
    const std::string text = server.log();
    EXPECT_EQ(accountedFor(readConnectionLog(text)), connections) << logTail(text);
    // Lines of the server's own are never held back.
    EXPECT_EQ(text.rfind("localclient: listening on ws://127.0.0.1:", 0), 0u)
        << text.substr(0, 200);
    EXPECT_NE(text.find("localclient: stopping on signal 15\n"), std::string::npos)
        << logTail(text);
}

// Connections still open when the server stops: their closed lines go through the limit too,
// and what it holds back is summed up on stop, after the stopping line.
TEST(LocalClientLog, WhatIsHeldBackWhenTheServerStopsIsSummedUp) {
    testing_support::Watchdog watchdog(caseLimit, "connections open at the stop");
    LocalClientProcess server(LOCALCLIENT_PATH, {{}, ErrorOutput::file});
    constexpr std::uint64_t connections = 300;
    const std::size_t descriptors = server.openDescriptors();
    const auto start = Clock::now();
    std::vector<RawConnection> open;
    for (std::uint64_t i = 0; i < connections; ++i) {
        open.emplace_back(server.port());
        ASSERT_TRUE(open.back().connected()) << "connection " << i;
    }
    // All of them taken by the server, not just waiting in its listening queue.
    const auto deadline = Clock::now() + 5s;
    while (server.openDescriptors() < descriptors + connections && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(server.openDescriptors(), descriptors + connections);
    ASSERT_TRUE(server.waitForLog("[conn 100] open from", 5s)) << logTail(server.log());
    // Within the second of the first open line, the closed lines of the 100 shown open are
    // held back as well.
    const bool withinTheFirstSecond = Clock::now() - start < 900ms;
    EXPECT_EQ(server.stop(), 0);
    const std::string text = server.log();
    const ConnectionLog log = readConnectionLog(text);
    EXPECT_EQ(accountedFor(log), connections) << logTail(text);
    EXPECT_GE(log.summaries, 1u);
    const std::size_t stopping = text.find("localclient: stopping on signal 15\n");
    ASSERT_NE(stopping, std::string::npos) << logTail(text);
    if (withinTheFirstSecond) {
        EXPECT_EQ(log.opened.size(), LogLimiter::defaultLinesPerSecond);
        EXPECT_EQ(log.closed.size(), 0u);
        const ConnectionLog afterStop = readConnectionLog(text.substr(stopping));
        EXPECT_EQ(afterStop.summaries, 1u) << logTail(text);
        EXPECT_EQ(afterStop.counted, connections) << logTail(text);
    } else {
        std::printf("the stop came over a second after the first connection\n");
    }
}

// Connections whose open lines were held back and that are still open are in no summary, however
// long they stay: the summary counts connections that opened and closed, once they have closed.
TEST(LocalClientLog, ConnectionsStillOpenAreSummedUpOnlyOnceClosed) {
    testing_support::Watchdog watchdog(caseLimit, "connections held open past their second");
    LocalClientProcess server(LOCALCLIENT_PATH, {{}, ErrorOutput::file});
    constexpr std::uint64_t connections = 150; // 50 more than a second's lines
    const std::size_t descriptors = server.openDescriptors();
    std::vector<RawConnection> open;
    for (std::uint64_t i = 0; i < connections; ++i) {
        open.emplace_back(server.port());
        ASSERT_TRUE(open.back().connected()) << "connection " << i;
    }
    const auto deadline = Clock::now() + 5s;
    while (server.openDescriptors() < descriptors + connections && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(server.openDescriptors(), descriptors + connections);
    // Past the second of the held lines, and past the timer that would bring out its summary.
    std::this_thread::sleep_for(2500ms);
    const ConnectionLog whileOpen = readConnectionLog(server.log());
    EXPECT_EQ(whileOpen.summaries, 0u) << logTail(server.log());
    EXPECT_EQ(whileOpen.closed.size(), 0u);
    EXPECT_LT(whileOpen.opened.size(), connections) << "no open line was held back";

    open.clear();
    ConnectionLog log;
    const auto closing = Clock::now() + 10s;
    while ((log = readConnectionLog(server.log()), accountedFor(log)) < connections &&
           Clock::now() < closing)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(accountedFor(log), connections) << logTail(server.log());
    EXPECT_GE(log.counted, connections - whileOpen.opened.size()) << logTail(server.log());
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(accountedFor(readConnectionLog(server.log())), connections);
}

} // namespace
