// localclient under abuse, on the loopback host: hundreds of connections at once that send
// garbage, dribble their handshake, announce huge frames, stop reading, or drop in the middle
// of a frame, while well-behaved clients keep completing the whole round trip. The server must
// stay up, serve every well-behaved round trip, and keep its memory within a bound; a thousand
// round trips afterwards must leave its memory flat.
//
// The memory figures are printed in every build; they are checked only without the
// sanitizers, whose bookkeeping dwarfs them. The bounds are ceilings that catch memory sized
// from announced lengths or kept per finished connection, not performance goals.
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/own_address.hpp"
#include "tests/support/sanitizer.hpp"

#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "platform/frame.hpp"
#include "platform/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::clientFrameHeader;
using testing_support::RawConnection;
using testing_support::roundTrip;

// The load.
constexpr int abusersPerKind = 60; // four kinds held open at once: 240 connections
constexpr int slowReaders = 8;     // and these, each holding a large message in the server
constexpr std::size_t slowReaderMessage = std::size_t{32} << 20;
constexpr int droppersPerRound = 20;
constexpr int wellBehavedThreads = 8;
constexpr int roundTripsPerThread = 25;
constexpr int repeatedRoundTrips = 1000;
// The memory budget passed to the server: room for what the slow readers hold and the rest.
constexpr const char* memoryBudget = "512M";
// The bounds (kB), checked without sanitizers: what the slow readers hold, plus a ceiling for
// everything else.
constexpr long peakBoundKb = 64 * 1024 + slowReaders * static_cast<long>(slowReaderMessage >> 10);
constexpr long flatBoundKb = 4 * 1024;

// The whole test, however it goes, ends within this.
constexpr auto watchdogLimit = 100s;

std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

TEST(LocalClientUnderAbuse, ServesEveryWellBehavedRoundTripWithinItsMemoryBound) {
    testing_support::Watchdog watchdog(watchdogLimit, "load test");
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 1024u) << "too few file descriptors for the load";

    testing_support::LocalClientProcess server(
        LOCALCLIENT_PATH, {{"--host", "127.0.0.1", "--max-memory", memoryBudget}});
    const std::uint16_t port = server.port();
    const long baselineKb = server.statusKb("VmRSS");

    // Held open for the whole load phase.
    std::vector<RawConnection> held;
    std::vector<testing_support::Client> slow;
    std::vector<RawConnection> dribblers;
    const std::string request = platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                               platform::makeHandshakeKey());
    int refused = 0;
    for (int i = 0; i < abusersPerKind; ++i) {
        // Garbage instead of a handshake.
        RawConnection garbage(port);
        garbage.send(randomBytes(4096, static_cast<unsigned>(i)));
        held.push_back(std::move(garbage));
        // A handshake that arrives a byte at a time, and never ends while the load lasts.
        dribblers.emplace_back(port);
        // A frame announcing more than the largest request (2^40 bytes), or a large one it
        // accepts (1 GiB) of which only 64 KiB ever arrive.
        RawConnection huge(port);
        if (!huge.open(port)) ++refused;
        huge.send(clientFrameHeader(platform::opBinary,
                                    i % 2 ? std::uint64_t{1} << 40 : std::uint64_t{1} << 30));
        huge.send(std::string(64 * 1024, 'h'));
        held.push_back(std::move(huge));
        // Half a frame, then silence.
        RawConnection partial(port);
        if (!partial.open(port)) ++refused;
        partial.send(clientFrameHeader(platform::opBinary, 100) + "only part");
        held.push_back(std::move(partial));
    }
    // Clients that send 32 MiB to their own address and never read the answer: more than the
    // socket buffers take, so the server holds the rest for as long as the load lasts.
    const std::string slowMessage(slowReaderMessage, 'r');
    for (int i = 0; i < slowReaders; ++i) {
        try {
            testing_support::Client conn = testing_support::Client::open(port);
            conn.send(protocol::selfAddressRequest);
            const platform::Buffer response = conn.receive();
            // The head and the message as pieces: the message is not copied for each reader.
            const std::string head = protocol::makeSendRequestHead(
                protocol::parseSelfAddressResponse(response.view()), slowMessage.size(), false);
            const std::array<std::string_view, 2> pieces{head, slowMessage};
            conn.send(pieces, 30s);
            slow.push_back(std::move(conn));
        } catch (const platform::Failure& failure) {
            ADD_FAILURE() << "slow reader could not start: " << failure.text();
        }
    }
    EXPECT_EQ(refused, 0) << "openings refused under load";

    std::atomic<bool> loadOver{false};
    std::thread dribbling([&] {
        for (std::size_t at = 0; !loadOver && at < request.size(); ++at) {
            for (RawConnection& connection : dribblers)
                connection.send(request.substr(at, 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::atomic<int> dropped{0};
    std::thread dropping([&] {
        // Connections that go away in the middle of a frame, by close or by reset.
        for (int round = 0; !loadOver && round < 50; ++round) {
            for (int i = 0; i < droppersPerRound; ++i) {
                RawConnection dropper(port);
                if (!dropper.open(port)) continue;
                dropper.send(clientFrameHeader(platform::opBinary, 4096) + "cut");
                if (i % 2) dropper.reset();
                ++dropped;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    std::atomic<int> succeeded{0};
    std::vector<std::thread> wellBehaved;
    for (int t = 0; t < wellBehavedThreads; ++t) {
        wellBehaved.emplace_back([&, t] {
            for (int i = 0; i < roundTripsPerThread; ++i) {
                const std::string file =
                    randomBytes(static_cast<std::size_t>(t * 997 + i * 4099), t);
                if (roundTrip(port, file)) ++succeeded;
            }
        });
    }
    long peakRssKb = 0;
    for (int i = 0; i < 20 && succeeded < wellBehavedThreads * roundTripsPerThread; ++i) {
        peakRssKb = std::max(peakRssKb, server.statusKb("VmRSS"));
        std::this_thread::sleep_for(50ms);
    }
    for (std::thread& thread : wellBehaved)
        thread.join();
    peakRssKb = std::max(peakRssKb, server.statusKb("VmRSS"));
    const long hwmKb = server.statusKb("VmHWM");
    // The slow readers' messages are still only partly out: the server holds the rest.
    for (const testing_support::Client& conn : slow) {
        EXPECT_GT(conn.unreadBytes(), 0u);
        EXPECT_LT(conn.unreadBytes(), slowReaderMessage / 2);
    }
    loadOver = true;
    dribbling.join();
    dropping.join();

    EXPECT_TRUE(server.running());
    EXPECT_EQ(succeeded, wellBehavedThreads * roundTripsPerThread);
    std::printf("load: %d abusive connections held (%d per kind) and %zu slow readers holding "
                "%zu MiB each, %d dropped mid-frame, %d well-behaved round trips on %d threads; "
                "localclient RSS %ld kB before, %ld kB at the peak, VmHWM %ld kB\n",
                4 * abusersPerKind, abusersPerKind, slow.size(), slowReaderMessage >> 20,
                dropped.load(), succeeded.load(), wellBehavedThreads, baselineKb, peakRssKb, hwmKb);
    if (!UNDER_ADDRESS_SANITIZER) {
        EXPECT_LT(hwmKb, peakBoundKb);
    }

    held.clear();
    dribblers.clear();
    slow.clear();

    // Repeated round trips: memory after 100 and after all of them.
    std::atomic<int> repeated{0};
    const auto repeat = [&](int count) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < count / 4; ++i) {
                    if (roundTrip(port, randomBytes(1000 + static_cast<std::size_t>(i), t)))
                        ++repeated;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        std::this_thread::sleep_for(100ms); // the server finishes its closes
    };
    repeat(100);
    const long after100Kb = server.statusKb("VmRSS");
    repeat(repeatedRoundTrips - 100);
    const long afterAllKb = server.statusKb("VmRSS");
    EXPECT_EQ(repeated, repeatedRoundTrips);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << "localclient's exit status after SIGTERM";
    std::printf("repeated: %d round trips; localclient RSS %ld kB after 100, %ld kB after %d\n",
                repeated.load(), after100Kb, afterAllKb, repeatedRoundTrips);
    if (!UNDER_ADDRESS_SANITIZER) {
        EXPECT_LT(afterAllKb - after100Kb, flatBoundKb);
    }
}

// ---------------------------------------------------------------------------------------------
// Clients that never read, against a budget of 32 MiB: two that send self-address requests
// (7 bytes each, an answer of 99 bytes queued for each) and one that sends 64 KiB messages to
// its own address, each with a 4 KiB receive buffer (set before it connects) and flooding until
// the server closes it. Everything they make the server hold is counted: their reads pause at
// --max-queue, and --write-timeout ends each with its own text, never the budget's; a client
// that reads is served meanwhile. The server's resident size stays
// within the budget plus a fixed overhead of 16 MiB (the program, its read-ahead buffers, the
// allocator's slack), sampled from /proc until all three have been closed. Uncounted answers,
// or a bound of --max-message, let the first two alone take hundreds of MiB.

constexpr long floodBudgetKb = 32 * 1024;
constexpr long floodOverheadKb = 16 * 1024;

TEST(LocalClientUnderAbuse, ClientsThatNeverReadHoldNoMoreThanTheBudget) {
    // Inside ctest's 120 s: the wait for the closes (60 s), then the flooders' threads, which
    // see the stop within 100 ms, and the server's stop (10 s at most).
    testing_support::Watchdog watchdog(100s, "flooders");
    testing_support::LocalClientProcess server(
        LOCALCLIENT_PATH, {{"--host", "127.0.0.1", "--max-memory", "32M", "--write-timeout", "3",
                            "--address-hex", testing_support::testAddressHex}});
    const std::uint16_t port = server.port();
    const long baselineKb = server.statusKb("VmRSS");

    const std::string selfAddress =
        testing_support::clientFrame(platform::opBinary, protocol::selfAddressRequest);
    std::string asking;
    for (int i = 0; i < 4096; ++i)
        asking += selfAddress;
    const std::string& askingFlood = asking;
    const std::string large(std::size_t{64} << 10, 'f');
    const std::string sendingFlood = testing_support::clientFrame(
        platform::opBinary,
        protocol::makeSendRequestHead(testing_support::testAddress, large.size(), false) + large);

    struct Flooder {
        RawConnection connection;
        std::uint64_t id = 0;
        const std::string* flood;
        std::atomic<bool> done{false}; // its flood ended: the server closed it, or the stop
    };
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (const std::string* flood : {&askingFlood, &askingFlood, &sendingFlood}) {
        RawConnection connection(port, {.receive = 4096});
        ASSERT_TRUE(connection.open(port));
        const auto id = server.connectionId(connection.localPort(), 5s);
        ASSERT_TRUE(id);
        flooders.emplace_back(new Flooder{std::move(connection), *id, flood});
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& f : flooders)
        threads.emplace_back([&f = *f, &stop] {
            f.connection.floodUntilClosed(*f.flood, stop);
            f.done = true;
        });

    // Meanwhile a client that reads is served.
    EXPECT_TRUE(roundTrip(port, randomBytes(100000, 7)));

    long peakKb = server.statusKb("VmRSS");
    const auto closed = [&](const auto& f) { return server.closedLine(f->id, 0ms) != ""; };
    const auto over = [&](const auto& f) { return closed(f) && f->done; };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::ranges::all_of(flooders, over) && std::chrono::steady_clock::now() < deadline &&
           (UNDER_ADDRESS_SANITIZER || peakKb <= baselineKb + floodBudgetKb + floodOverheadKb)) {
        std::this_thread::sleep_for(20ms);
        peakKb = std::max(peakKb, server.statusKb("VmRSS"));
    }
    // What is still open, for a failure's text.
    std::string open;
    for (const auto& f : flooders) {
        if (!closed(f)) open += " [conn " + std::to_string(f->id) + "] not closed by the server;";
        if (!f->done) open += " [conn " + std::to_string(f->id) + "] still flooding;";
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (auto& f : flooders)
        f->connection.reset();
    std::printf("flooders: localclient RSS %ld kB before, %ld kB at the peak (bound %ld kB)\n",
                baselineKb, peakKb, baselineKb + floodBudgetKb + floodOverheadKb);
    if (!UNDER_ADDRESS_SANITIZER) {
        EXPECT_LE(peakKb, baselineKb + floodBudgetKb + floodOverheadKb);
    }
    EXPECT_EQ(open, "") << "when the wait ended (60 s at most); the server's log:\n"
                        << server.log();
    for (const auto& f : flooders) {
        const std::string line = server.closedLine(f->id, 1s);
        EXPECT_NE(line.find("closed: writes "), std::string::npos) << line;
        EXPECT_EQ(line.find("memory budget"), std::string::npos) << line;
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
