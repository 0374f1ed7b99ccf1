// The ring that carries records from the server's thread to the events' thread, and the
// events written through it: their lines, their order, what is dropped when the output does
// not take them, and the stop, which writes what waits.
#include "localclient/events.hpp"
#include "localclient/log_writer.hpp"
#include "localclient/record_ring.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using localclient::Events;
using localclient::LogWriter;
using localclient::MessageId;
using localclient::RecordRing;
using namespace std::chrono_literals;

std::span<std::byte const> bytes(std::string const& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string text(std::span<std::byte const> record) {
    return {reinterpret_cast<char const*>(record.data()), record.size()};
}

// A record of `size` bytes that says its number.
std::string numbered(std::uint32_t n, std::size_t size) {
    std::string record(size, static_cast<char>('a' + n % 26));
    std::memcpy(record.data(), &n, std::min(size, sizeof n));
    return record;
}

TEST(RecordRing, RecordsComeOutWholeAndInOrderAcrossManyWrapsOfTheBlock) {
    // A small block, records of sizes that do not divide it: every lap ends in a different
    // place, and some records would cross the end of the block.
    RecordRing ring(200);
    std::uint32_t pushed = 0;
    std::uint32_t popped = 0;
    std::vector<std::size_t> const sizes{4, 13, 40, 1, 27, 56, 8};
    for (int round = 0; round < 2000; ++round) {
        // Push while there is room, then take some out: the ring is full at times.
        while (ring.push(bytes(numbered(pushed, sizes[pushed % sizes.size()])))) {
            ++pushed;
        }
        ASSERT_FALSE(ring.front().empty());
        for (int k = 0; k < 1 + round % 4; ++k) {
            auto const record = ring.front();
            if (record.empty()) break;
            ASSERT_EQ(text(record), numbered(popped, sizes[popped % sizes.size()]));
            ring.pop();
            ++popped;
        }
    }
    for (auto record = ring.front(); !record.empty(); record = ring.front(), ++popped) {
        ASSERT_EQ(text(record), numbered(popped, sizes[popped % sizes.size()]));
        ring.pop();
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_GT(pushed, 2000U);
    EXPECT_TRUE(ring.empty());
}

TEST(RecordRing, RefusesWhatHasNoRoomAndTakesItOnceTheConsumerFreesSome) {
    RecordRing ring(128);
    std::string const record(24, 'r'); // 32 bytes with its header
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ring.push(bytes(record)));
    EXPECT_FALSE(ring.push(bytes(record)));
    EXPECT_FALSE(ring.push(bytes(std::string(200, 'x')))) << "larger than the block";
    for (int i = 0; i < 2; ++i) {
        (void)ring.front();
        ring.pop();
    }
    // Free: the two records' room at the start of the block, none at its end.
    EXPECT_TRUE(ring.push(bytes(record)));
    EXPECT_TRUE(ring.push(bytes(record)));
    EXPECT_FALSE(ring.push(bytes(record)));
}

TEST(RecordRing, AFirstAndASecondPartMakeOneRecord) {
    RecordRing ring(64);
    ASSERT_TRUE(ring.push(bytes("head:"), bytes("tail")));
    EXPECT_EQ(text(ring.front()), "head:tail");
}

// Across two threads, as the events use it (run under TSan by the sanitizer builds).
TEST(RecordRing, CarriesEveryRecordFromOneThreadToAnother) {
    RecordRing ring(4096);
    constexpr std::uint32_t count = 200000;
    std::thread consumer([&] {
        for (std::uint32_t n = 0; n < count;) {
            auto const record = ring.front();
            if (record.empty()) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(text(record), numbered(n, 4 + n % 60));
            ring.pop();
            ++n;
        }
    });
    for (std::uint32_t n = 0; n < count;) {
        if (ring.push(bytes(numbered(n, 4 + n % 60))))
            ++n;
        else
            std::this_thread::yield();
    }
    consumer.join();
    EXPECT_TRUE(ring.empty());
}

struct TempFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("event-writer-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter++));
    static inline int counter = 0;
    ~TempFile() { std::filesystem::remove(path); }
    int open() const { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }
    std::string read() const {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

std::vector<std::string> linesOf(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line without its time, which is checked on its own.
std::string untimed(std::string const& line) {
    return std::regex_replace(line, std::regex(R"(^\{"t":\d+\.\d{6},)"), "{");
}

TEST(EventWriter, WritesEachEventAsItsLineInTheOrderTheyHappened) {
    struct Case {
        std::function<void(Events&)> record;
        std::string line; // without "t"
    };
    MessageId const id{2, 7, 41};
    MessageId const large{256, 18446744073709551615ULL, 10000000000ULL, true};
    std::vector<Case> const cases{
        {[&](Events& e) { e.send(3, id, 2, true, 1024); },
         R"({"event":"send","conn":3,"message":"2.7.41","to":2,"surb":true,"bytes":1024})"},
        {[&](Events& e) { e.send(3, id, std::nullopt, false, 0); },
         R"({"event":"send","conn":3,"message":"2.7.41","to":null,"surb":false,"bytes":0})"},
        {[&](Events& e) { e.reply(9, large, 18446744073709551615ULL); },
         R"({"event":"reply","conn":9,"message":"256.18446744073709551615.10000000000r","bytes":18446744073709551615})"},
        {[&](Events& e) { e.delivered(id, 12, 106631us); },
         R"({"event":"delivered","message":"2.7.41","conn":12,"delay_ms":106.631})"},
        {[&](Events& e) { e.delivered(id, 12, 499ns, 20686600ns); },
         R"({"event":"delivered","message":"2.7.41","conn":12,"delay_ms":0.000,"clock_ms":20.687})"},
        {[&](Events& e) { e.delivered(id, 1, std::chrono::hours(24)); },
         R"({"event":"delivered","message":"2.7.41","conn":1,"delay_ms":86400000.000})"},
        {[&](Events& e) { e.lost(id, localclient::drawnLossReason); },
         R"({"event":"lost","message":"2.7.41","reason":"drawn"})"},
        {[&](Events& e) { e.dropped(id, "say \"no\"\n\xff"); },
         R"({"event":"dropped","message":"2.7.41","reason":"say \"no\"\u000a\ufffd"})"},
        {[&](Events& e) { e.dropped(id, "out of memory budget (--max-memory 1048576 bytes)", 4); },
         R"x({"event":"dropped","message":"2.7.41","conn":4,"reason":"out of memory budget (--max-memory 1048576 bytes)"})x"},
        {[&](Events& e) { e.pending(id, 5ms); },
         R"({"event":"pending","message":"2.7.41","due_in_ms":5.000})"},
        {[&](Events& e) { e.closed(3, "by the client"); },
         R"({"event":"closed","conn":3,"reason":"by the client"})"},
        {[&](Events& e) { e.deliveries(true); }, R"({"event":"deliveries","held":true})"},
    };
    TempFile file;
    TempFile logFile;
    int const fd = file.open();
    int const logFd = logFile.open();
    {
        LogWriter log(logFd);
        Events events(fd, 1 << 20, log);
        events.ready(2);
        events.flush();
        for (auto const& c : cases)
            c.record(events);
        // Returns once the lines' bytes, counted as each event was recorded, are all written:
        // a count that differs from the line by a byte never does.
        events.flush();
    }
    ::close(fd);
    ::close(logFd);
    auto const lines = linesOf(file.read());
    ASSERT_EQ(lines.size(), cases.size() + 1);
    EXPECT_EQ(untimed(lines[0]), R"({"event":"ready","endpoints":2})");
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(untimed(lines[i + 1]), cases[i].line) << i;
    double last = 0;
    for (auto const& line : lines) {
        std::smatch t;
        ASSERT_TRUE(std::regex_search(line, t, std::regex(R"(^\{"t":(\d+\.\d{6}),)"))) << line;
        EXPECT_GE(std::stod(t[1]), last) << "never decreasing";
        last = std::stod(t[1]);
    }
    EXPECT_EQ(logFile.read(), "") << "nothing dropped";
}

TEST(EventWriter, TheStopWritesEveryEventThatWaits) {
    // Far more than one write takes, all within the bound: none may be dropped.
    constexpr std::uint64_t count = 300000;
    TempFile file;
    int const fd = file.open();
    {
        LogWriter log(STDERR_FILENO);
        Events events(fd, 64 << 20, log);
        events.flush();
        for (std::uint64_t n = 1; n <= count; ++n)
            events.send(1, MessageId{1, 1, n}, 2, false, n);
    }
    ::close(fd);
    auto const lines = linesOf(file.read());
    ASSERT_EQ(lines.size(), count);
    for (std::uint64_t n = 1; n <= count; n += 9973)
        EXPECT_NE(lines[n - 1].find("\"message\":\"1.1." + std::to_string(n) + "\""),
                  std::string::npos)
            << lines[n - 1];
    EXPECT_NE(lines.back().find("\"bytes\":" + std::to_string(count) + "}"), std::string::npos);
}

// A reader that takes nothing for a while: what passes the queue's bound is dropped and
// counted, what was queued is written once it reads, in order, and the count is said.
TEST(EventWriter, DropsAndCountsWhatPassesTheBoundWhileTheOutputTakesNothing) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    TempFile logFile;
    int const logFd = logFile.open();
    constexpr std::uint64_t count = 2000; // about 200 KB of lines: far more than the bound
    std::string written;
    std::thread reader;
    {
        LogWriter log(logFd);
        Events events(ends[1], 8 * 1024, log);
        events.flush();
        for (std::uint64_t n = 1; n <= count; ++n)
            events.send(1, MessageId{1, 1, n}, 2, false, 1);
        reader = std::thread([&] {
            char chunk[4096];
            for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
                written.append(chunk, static_cast<std::size_t>(n));
        });
        events.flush(); // all that was queued is out
        events.send(1, MessageId{1, 1, count + 1}, 2, false, 1);
    }
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    ::close(logFd);
    auto const lines = linesOf(written);
    std::smatch said;
    auto const log = logFile.read();
    ASSERT_TRUE(std::regex_search(
        log, said, std::regex(R"x(localclient: (\d+) events dropped \(the events output was not taking them\))x")))
        << log;
    EXPECT_EQ(lines.size() + std::stoul(said[1]), count + 1) << log;
    EXPECT_LT(lines.size(), count);
    // What went out came in order, the last one after the drops included.
    std::uint64_t last = 0;
    for (auto const& line : lines) {
        std::smatch n;
        ASSERT_TRUE(std::regex_search(line, n, std::regex(R"x("message":"1\.1\.(\d+)")x"))) << line;
        EXPECT_GT(std::stoull(n[1]), last);
        last = std::stoull(n[1]);
    }
    EXPECT_EQ(last, count + 1);
}

} // namespace
