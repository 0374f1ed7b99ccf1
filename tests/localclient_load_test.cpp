// localclient under abuse, on the loopback host: hundreds of connections at once that send
// garbage, dribble their handshake, announce huge frames, stop reading, or drop in the middle
// of a frame, while well-behaved clients keep completing the whole round trip. The server must
// stay up, serve every well-behaved round trip, and keep its memory within a bound; a thousand
// round trips afterwards must leave its memory flat.
//
// The memory figures are printed in every build; they are checked only without the
// sanitizers, whose bookkeeping dwarfs them. The bounds are ceilings that catch memory sized
// from announced lengths or kept per finished connection, not performance goals.
#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "platform/frame.hpp"
#include "platform/handshake.hpp"
#include "platform/websocket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
#ifndef UNDER_SANITIZER
#define UNDER_SANITIZER 0
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The load.
constexpr int abusersPerKind = 60; // five kinds held open at once: 300 connections
constexpr int droppersPerRound = 20;
constexpr int wellBehavedThreads = 8;
constexpr int roundTripsPerThread = 25;
constexpr int repeatedRoundTrips = 1000;
// The bounds (kB), checked without sanitizers.
constexpr long peakBoundKb = 64 * 1024;
constexpr long flatBoundKb = 4 * 1024;

// The whole test, however it goes, ends within this.
constexpr auto watchdogLimit = 100s;

// localclient as a child process on an ephemeral loopback port; its log goes to a file.
class LocalClient {
public:
    LocalClient() {
        char pattern[] = "/tmp/localclient-load-XXXXXX";
        const int log = ::mkstemp(pattern);
        if (log < 0) throw std::runtime_error("mkstemp failed");
        logPath_ = pattern;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(log, STDERR_FILENO);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::execl(LOCALCLIENT_PATH, LOCALCLIENT_PATH, "--port", "0", "--host", "127.0.0.1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(log);
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && port_ == 0) {
            std::ifstream in(logPath_);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            const std::size_t at = text.find("listening on ws://127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 28)));
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~LocalClient() {
        stop();
        ::unlink(logPath_.c_str());
    }
    // Stops it the way an operator does (SIGTERM) and gives its exit status, which is not 0
    // when it crashed or, under the sanitizers, leaked.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitStatus_;
    }
    std::uint16_t port() const { return port_; }
    bool running() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // A value of /proc/PID/status in kB ("VmRSS", "VmHWM").
    long memoryKb(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::uint16_t port_ = 0;
    std::string logPath_;
};

// A raw loopback TCP connection for the misbehaving clients.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    RawConnection(RawConnection&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return; // the server may have closed: that is its right
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sends the opening request and reads the answer's header; true on 101.
    bool open(std::uint16_t port) {
        send(platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                            platform::makeHandshakeKey()));
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            char chunk[1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        return answer.rfind("HTTP/1.1 101", 0) == 0;
    }
    // Ends with a reset instead of an orderly close.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A masked client frame header announcing `length` payload bytes.
std::string clientFrameHeader(std::uint8_t opcode, std::uint64_t length, bool fin = true) {
    platform::FrameHeader header;
    header.fin = fin;
    header.opcode = opcode;
    header.masked = true;
    header.length = length;
    header.key = {1, 2, 3, 4};
    std::array<std::uint8_t, platform::maxFrameHeaderSize> bytes;
    const std::size_t size = platform::encodeFrameHeader(header, bytes);
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// The scenario of binarysend on a fresh connection, checked step by step; false on any
// failure or unexpected answer.
bool roundTrip(std::uint16_t port, const std::string& file) {
    try {
        platform::WebSocket conn = platform::openWebSocket("127.0.0.1", port, 10s);
        platform::sendBinary(conn, protocol::selfAddressRequest);
        const platform::Buffer addressResponse = platform::receiveMessage(conn);
        const std::string_view address = protocol::parseSelfAddressResponse(addressResponse.view());
        platform::sendBinary(conn, protocol::makeSendRequest(address, file, true));
        const platform::Buffer fileResponse = platform::receiveMessage(conn);
        const protocol::Received back = protocol::parseReceived(fileResponse.view());
        if (back.message != file || !back.replySURB) return false;
        platform::sendBinary(conn, protocol::makeReplyRequest("thanks", *back.replySURB));
        const platform::Buffer replyResponse = platform::receiveMessage(conn);
        const protocol::Received reply = protocol::parseReceived(replyResponse.view());
        return reply.message == "thanks" && !reply.replySURB;
    } catch (const platform::Failure& failure) {
        std::fprintf(stderr, "round trip failed: %s\n", failure.text().c_str());
        return false;
    }
}

// Aborts the process when the test outlives its limit, so that a hung server or client can't
// hang the suite.
class Watchdog {
public:
    Watchdog() {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, watchdogLimit, [this] { return finished_; })) {
                std::fprintf(stderr, "load test: over its time limit\n");
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

TEST(LocalClientUnderAbuse, ServesEveryWellBehavedRoundTripWithinItsMemoryBound) {
    Watchdog watchdog;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 1024u) << "too few file descriptors for the load";

    LocalClient server;
    ASSERT_NE(server.port(), 0) << "localclient did not start";
    const std::uint16_t port = server.port();
    const long baselineKb = server.memoryKb("VmRSS");

    // Held open for the whole load phase.
    std::vector<RawConnection> held;
    std::vector<platform::WebSocket> slowReaders;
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
        // A client that sends 1 MiB to its own address and never reads the answer.
        try {
            platform::WebSocket conn = platform::openWebSocket("127.0.0.1", port, 10s);
            platform::sendBinary(conn, protocol::selfAddressRequest);
            const platform::Buffer response = platform::receiveMessage(conn);
            platform::sendBinary(
                conn, protocol::makeSendRequest(protocol::parseSelfAddressResponse(response.view()),
                                                std::string(1 << 20, 'r'), false));
            slowReaders.push_back(std::move(conn));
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
        peakRssKb = std::max(peakRssKb, server.memoryKb("VmRSS"));
        std::this_thread::sleep_for(50ms);
    }
    for (std::thread& thread : wellBehaved)
        thread.join();
    peakRssKb = std::max(peakRssKb, server.memoryKb("VmRSS"));
    const long hwmKb = server.memoryKb("VmHWM");
    loadOver = true;
    dribbling.join();
    dropping.join();

    EXPECT_TRUE(server.running());
    EXPECT_EQ(succeeded, wellBehavedThreads * roundTripsPerThread);
    std::printf("load: %d abusive connections held (%d per kind), %d dropped mid-frame, %d "
                "well-behaved round trips on %d threads; localclient RSS %ld kB before, "
                "%ld kB at the peak, VmHWM %ld kB\n",
                5 * abusersPerKind, abusersPerKind, dropped.load(), succeeded.load(),
                wellBehavedThreads, baselineKb, peakRssKb, hwmKb);
    if (!UNDER_SANITIZER) {
        EXPECT_LT(hwmKb, peakBoundKb);
    }

    held.clear();
    dribblers.clear();
    slowReaders.clear();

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
    const long after100Kb = server.memoryKb("VmRSS");
    repeat(repeatedRoundTrips - 100);
    const long afterAllKb = server.memoryKb("VmRSS");
    EXPECT_EQ(repeated, repeatedRoundTrips);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << "localclient's exit status after SIGTERM";
    std::printf("repeated: %d round trips; localclient RSS %ld kB after 100, %ld kB after %d\n",
                repeated.load(), after100Kb, afterAllKb, repeatedRoundTrips);
    if (!UNDER_SANITIZER) {
        EXPECT_LT(afterAllKb - after100Kb, flatBoundKb);
    }
}

} // namespace
