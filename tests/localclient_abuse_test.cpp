// localclient, the real executable as a child process, against peers that try to stop,
// stall or starve it: one table of abuse cases, each on a server of its own (an ephemeral
// port), each bounded in time. Every case checks that its abuse really happened (the
// connections really held, the bytes really sent, the limit really reached), that the server
// answered it the way it promises (close codes, HTTP 503, log lines), and, afterwards, that
// the server is still running, completes binarysend's whole round trip and stops cleanly.
//
// The command line has a test of its own: localclient_cli_test.cpp.
#include "tests/support/connection_lines.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/own_address.hpp"
#include "tests/support/sanitizer.hpp"

#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "platform/frame.hpp"
#include "platform/handshake.hpp"
#include "platform/websocket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Client;
using testing_support::clientFrameHeader;
using testing_support::ErrorOutput;
using testing_support::conn;
using testing_support::connectionIdOf;
using testing_support::expectServed;
using testing_support::failureText;
using testing_support::lengthField;
using testing_support::LocalClientLaunch;
using testing_support::LocalClientProcess;
using testing_support::logTail;
using testing_support::patterned;
using testing_support::RawConnection;
using testing_support::roundTripFailure;
using testing_support::scaled;
using testing_support::selfAddressResponse;
using testing_support::sendToSelf;
using testing_support::testAddress;
using testing_support::withTestAddress;

// Each case, however it goes, ends within this.
constexpr auto caseLimit = 45s;
// What the server does "at once" (a refusal, a close for a limit passed) it does well within
// this, however busy the machine: a tenth of the default timeouts (30 s), which a server that
// waited instead would meet first, and above the 2 s a reading of a small timeout could
// mistake it for (their texts tell those apart).
constexpr auto atOnce = 3s;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The opening's answer is 101, and `answered` follows it: the first request was served.
void expectUpgradedAndAnswered(RawConnection& connection, std::string_view answered) {
    const std::string got = connection.readUntil(
        [&](std::string_view bytes) {
            const auto end = bytes.find("\r\n\r\n");
            return end != bytes.npos && bytes.size() >= end + 4 + answered.size();
        },
        3s);
    EXPECT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got.substr(0, 200);
    const auto end = got.find("\r\n\r\n");
    EXPECT_EQ(end == got.npos ? "" : got.substr(end + 4), answered);
}

std::string readAtLeast(RawConnection& connection, std::size_t count,
                        std::chrono::milliseconds limit) {
    return connection.readUntil([count](std::string_view bytes) { return bytes.size() >= count; },
                                limit);
}

// ---------------------------------------------------------------------------------------------
// a. A reply request with a 400 MB SURB field, under an address-space limit that holds the
// request but not one more copy of the field. The realloc-grown request buffer reaches
// 512 MiB, and the server's own mappings (its log thread's stack and malloc arena included)
// come to about 76 MiB: 768 MiB leaves no room for another 400 MB, where 1 GiB would.

constexpr std::size_t surbFieldSize = 400'000'000;
constexpr std::size_t addressSpaceLimit = std::size_t{768} << 20;

// Zeros that cost address space only: pages mapped but never written.
class ZeroPages {
public:
    explicit ZeroPages(std::size_t size) : size_(size) {
        data_ =
            ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (data_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    ~ZeroPages() { ::munmap(data_, size_); }
    std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_;
    std::size_t size_;
};

void oversizedSurbField(LocalClientProcess& server) {
    const ZeroPages surb(surbFieldSize);
    const std::string head = '\x01' + lengthField(surbFieldSize);
    const std::string tail = lengthField(5) + "hello";
    const std::array<std::string_view, 3> request{head, surb.view(), tail};
    Client client = Client::open(server.port());
    client.send(request, 60s);
    EXPECT_EQ(client.receive(20s).view(), "\x00unknown reply SURB"s);

    // The abuse really happened: the request was held whole, and at that peak there was no
    // room left for a copy of the field.
    const std::size_t peak = static_cast<std::size_t>(server.statusKb("VmPeak")) * 1024;
    EXPECT_GE(peak, surbFieldSize) << "the request was never held";
    EXPECT_GT(peak + surbFieldSize, addressSpaceLimit) << "a copy of the field would have fit";
    std::printf("400 MB SURB field: VmPeak %zu MiB under RLIMIT_AS %zu MiB\n", peak >> 20,
                addressSpaceLimit >> 20);
    expectServed(client);
}

// ---------------------------------------------------------------------------------------------
// b. Handshaken, silent connections until they are refused: at the connection cap, or when
// the descriptors run out first. Each refusal is an HTTP 503 at once, the refusals cost the
// server no busy loop, and the episode gets one line as it starts and one as it ends.

void descriptorFlood(LocalClientProcess& server, const std::string& reason,
                     std::optional<std::size_t> cap) {
    const std::uint16_t port = server.port();
    std::vector<Client> held;
    std::vector<std::uint64_t> heldIds;
    std::string refusal;
    auto refusalTime = 0ms;
    int refused = 0;
    while (held.size() < 200) {
        const auto started = Clock::now();
        try {
            held.push_back(Client::open(port, 5s));
            heldIds.push_back(connectionIdOf(server, held.back().localPort()));
        } catch (const platform::Failure& failure) {
            refusal = failure.text();
            refusalTime = since(started);
            ++refused;
            break;
        }
    }
    ASSERT_EQ(refusal, "websocket: bad handshake") << "after " << held.size() << " connections";
    EXPECT_LT(refusalTime, atOnce);
    // The limit was really reached: the held connections are the server's descriptors.
    const std::size_t descriptors = server.openDescriptors();
    if (cap) {
        EXPECT_EQ(held.size(), *cap) << "connections held at the cap";
        EXPECT_GE(descriptors, held.size() + 3);
    } else {
        EXPECT_GE(held.size(), 40u) << "connections held before the descriptors ran out";
        EXPECT_GE(descriptors, 56u) << "descriptors open of 64";
    }

    // The refusal on the wire: a 503 answer, and the connection closed after it.
    {
        RawConnection raw(port);
        const auto started = Clock::now();
        ASSERT_TRUE(raw.send(platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                            platform::makeHandshakeKey())));
        std::string answer = raw.readUntilClosed(scaled(10s));
        EXPECT_LT(since(started), atOnce) << "the refused connection was not closed at once";
        ++refused;
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
        std::transform(answer.begin(), answer.end(), answer.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\ncontent-type: text/plain"), std::string::npos) << answer;
    }

    // A second of refusals, one every 50 ms, as binarysend would meet them: each at once, and
    // the server idle in between (a ceiling that catches a busy loop, not a speed goal).
    const auto cpuBefore = server.cpuTime();
    const auto start = Clock::now();
    int paced = 0;
    while (Clock::now() - start < 1s) {
        const auto started = Clock::now();
        const std::string text =
            failureText([&] { platform::openWebSocket("127.0.0.1", port, 5s); });
        EXPECT_EQ(text, "websocket: bad handshake");
        EXPECT_LT(since(started), atOnce);
        if (text == "websocket: bad handshake") ++refused;
        ++paced;
        std::this_thread::sleep_for(50ms);
    }
    const std::chrono::duration<double> cpu = server.cpuTime() - cpuBefore;
    EXPECT_LT(cpu.count(), 0.3) << "CPU seconds over one second of " << paced << " refusals";
    std::printf("%zu connections held, %zu descriptors open; %d refusals in all; %.2f CPU "
                "seconds over one second of %d refusals\n",
                held.size(), descriptors, refused, cpu.count(), paced);

    // The connections held all along are still served.
    expectServed(held.front());
    expectServed(held.back());

    // Its line was queued before the first refusal was answered; the log's writer may lag.
    EXPECT_TRUE(server.waitForLog("localclient: refusing new connections: ", 3s));
    const std::string log = server.log();
    const auto starts = testing_support::linesContaining(log, "refusing new connections");
    EXPECT_EQ(starts, std::vector<std::string>{"localclient: refusing new connections: " + reason})
        << logTail(log);

    held.clear();
    const auto released = Clock::now();
    for (const std::uint64_t id : heldIds) {
        const auto left = std::max(0ms, 3000ms - since(released));
        EXPECT_NE(server.closedLine(id, left), "") << conn(id) << "was not logged as closed";
    }
    ASSERT_TRUE(server.running());
    EXPECT_EQ(roundTripFailure(port, "after the flood"), "");
    EXPECT_TRUE(server.waitForLog("localclient: accepting new connections again (", 3s));
    EXPECT_EQ(testing_support::linesContaining(server.log(), "accepting new connections again"),
              std::vector<std::string>{"localclient: accepting new connections again (" +
                                       std::to_string(refused) + " refused)"});
}

// ---------------------------------------------------------------------------------------------
// c. Connections that send themselves 20 MiB and never read, under a budget of 64 MiB: those
// that fit are held, the first one that would pass the budget is closed with 1013, and the
// others, small round trips included, carry on.

constexpr std::size_t budgetBytes = std::size_t{64} << 20;
constexpr std::size_t heldMessage = std::size_t{20} << 20;

void memoryBudget(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    const std::string message = patterned(heldMessage);
    std::vector<Client> held;
    std::string rejection;
    std::uint16_t rejectedPort = 0;
    for (int i = 0; i < 6 && rejection.empty(); ++i) {
        Client client = Client::open(port);
        // The server drains what it refuses, so the send completes either way.
        sendToSelf(client, message, false, 20s);
        // The message coming back (a data frame) or a close frame, without taking it.
        const int first = client.peekByte(5s);
        if (first >= 0 && (first & 0x0f) == platform::opBinary) {
            held.push_back(std::move(client));
            continue;
        }
        ASSERT_EQ(first, 0x80 | platform::opClose) << "neither the message nor a close frame";
        rejectedPort = client.localPort();
        rejection = failureText([&] { client.receive(5s); });
    }
    EXPECT_EQ(rejection,
              "websocket: close 1013: out of memory budget (--max-memory 67108864 bytes)");
    EXPECT_EQ(held.size(), budgetBytes / heldMessage) << "20 MiB requests held within 64 MiB";

    // Those held really are: their messages wait, the server's writes stuck on full buffers.
    for (Client& client : held) {
        EXPECT_GT(client.unreadBytes(), 0u);
        EXPECT_LT(client.unreadBytes(), heldMessage);
        EXPECT_EQ(server.closedLine(connectionIdOf(server, client.localPort()), 0ms), "");
    }
    const long hwmKb = server.statusKb("VmHWM");
    std::printf("%zu connections holding 20 MiB each under a budget of 64 MiB; VmHWM %ld kB\n",
                held.size(), hwmKb);
    if (!UNDER_ADDRESS_SANITIZER) {
        EXPECT_LT(hwmKb, static_cast<long>((budgetBytes >> 10) + 32 * 1024))
            << "kB at the peak, with a budget of 64 MiB";
    }
    EXPECT_EQ(roundTripFailure(port, "small, while the budget is spent"), "");

    if (rejectedPort != 0) {
        const std::uint64_t id = connectionIdOf(server, rejectedPort);
        EXPECT_EQ(server.closedLine(id, 3s),
                  conn(id) +
                      "closed: out of memory budget (--max-memory 67108864 bytes): 64487424 "
                      "bytes of it are for messages over 4 KiB, once 524288 are set aside for "
                      "the 16 connections the cap lets in and 2097152 kept for messages of at "
                      "most 4 KiB; raise --max-memory or lower --max-connections; sent close "
                      "1013");
    }
    // A held message arrives whole once read, and what it held is free for the next one.
    ASSERT_FALSE(held.empty());
    const platform::Buffer back = held.front().receive(20s);
    EXPECT_TRUE(protocol::parseReceived(back.view()).message == message) << "changed on the way";
    Client next = Client::open(port);
    sendToSelf(next, message, false, 20s);
    const platform::Buffer again = next.receive(20s);
    EXPECT_TRUE(protocol::parseReceived(again.view()).message == message)
        << "the budget was not given back";
}

// ---------------------------------------------------------------------------------------------
// d. A holder that stops reading: A asks for a SURB, then sends itself 32 MiB and reads
// nothing. B's reply through A's SURB is queued on A without holding B up (B is answered while
// A is still open), and A is closed by the write timeout (5 s here), not before.

constexpr auto stalledWriteTimeout = 5s;

void stalledHolder(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    Client a = Client::open(port);
    const std::uint64_t aId = connectionIdOf(server, a.localPort());
    sendToSelf(a, "small", true);
    const platform::Buffer first = a.receive();
    const protocol::Received received = protocol::parseReceived(first.view());
    ASSERT_TRUE(received.replySURB);
    const std::string surb(*received.replySURB);

    sendToSelf(a, patterned(std::size_t{32} << 20), false, 20s);
    const auto stalledSince = Clock::now();
    // A really stalls: what reaches its socket stays there, and then nothing more comes
    // (400 ms without a byte), while A is still open.
    std::size_t queued = 0;
    auto unchangedSince = Clock::now();
    while (since(stalledSince) < scaled(20s) && (queued == 0 || since(unchangedSince) < 400ms) &&
           server.closedLine(aId, 0ms).empty()) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = a.unreadBytes();
        if (now != queued) unchangedSince = Clock::now();
        queued = now;
    }
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, std::size_t{32} << 20);
    EXPECT_GE(since(unchangedSince), 400ms) << "the server's write to A still made progress";
    ASSERT_EQ(server.closedLine(aId, 0ms), "") << "A was closed before its write stalled";

    Client b = Client::open(port);
    const auto asked = Clock::now();
    b.send(protocol::makeReplyRequest("for A", surb), 5s);
    b.send(protocol::selfAddressRequest, 5s);
    // The reply request gets no answer of its own: the next message is the own address, and it
    // comes while A is still open (a B held up by the write to A would wait for A's end).
    EXPECT_EQ(failureText([&] { EXPECT_EQ(b.receive(scaled(10s)).view(), selfAddressResponse()); }),
              "(no failure)");
    const auto answeredIn = since(asked);
    EXPECT_EQ(server.closedLine(aId, 0ms), "") << "B waited for the write to A";

    const std::string closed = server.closedLine(aId, stalledWriteTimeout + scaled(15s));
    const auto closedAfter = since(stalledSince);
    EXPECT_EQ(closed, conn(aId) + "closed: writes made no progress for 5 s (--write-timeout)");
    EXPECT_GE(closedAfter, stalledWriteTimeout - 500ms);
    std::printf("A stalled with %zu bytes unread; B answered in %lld ms; A closed after %lld ms\n",
                queued, static_cast<long long>(answeredIn.count()),
                static_cast<long long>(closedAfter.count()));
    expectServed(b);
}

// ---------------------------------------------------------------------------------------------
// A sender that stops in the middle of a message holds its bytes only for --read-timeout (2 s
// here): meanwhile a newcomer that would pass the budget is refused, afterwards it is served.

void stalledMidMessage(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    constexpr std::size_t sent = std::size_t{10} << 20;
    RawConnection stalled(port);
    ASSERT_TRUE(stalled.open(port));
    const std::uint64_t stalledId = connectionIdOf(server, stalled.localPort());
    ASSERT_TRUE(stalled.send(clientFrameHeader(platform::opBinary, std::size_t{12} << 20)));
    ASSERT_TRUE(stalled.send(patterned(sent)));
    const auto stalledSince = Clock::now();

    const std::string newcomer = patterned(std::size_t{8} << 20);
    {
        Client client = Client::open(port);
        sendToSelf(client, newcomer, false, 10s);
        EXPECT_EQ(failureText([&] { client.receive(5s); }),
                  "websocket: close 1013: out of memory budget (--max-memory 16777216 bytes)")
            << "10 MiB held by the stalled sender and 8 MiB more pass a budget of 16 MiB";
    }
    EXPECT_EQ(server.closedLine(stalledId, 5s),
              conn(stalledId) +
                  "closed: no byte of the message under way for 2 s "
                  "(--read-timeout; " +
                  std::to_string(sent) + " bytes of it had arrived)");
    EXPECT_GE(since(stalledSince), 1500ms);
    Client client = Client::open(port);
    sendToSelf(client, newcomer, false, 10s);
    EXPECT_EQ(failureText([&] { client.receive(10s); }), "(no failure)")
        << "the stalled sender's bytes were not given back";
}

// ---------------------------------------------------------------------------------------------
// Connections in their closing handshake still hold a descriptor: they count against the cap
// until they are gone. A frame that announces more than --max-message is closed at once,
// before its bytes arrive.

void closingConnectionsAtTheCap(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    std::vector<RawConnection> closing;
    for (int i = 0; i < 3; ++i) {
        RawConnection connection(port);
        ASSERT_TRUE(connection.open(port));
        const auto started = Clock::now();
        // 2^40 bytes announced, a few sent; the close frame comes back at once.
        ASSERT_TRUE(
            connection.send(clientFrameHeader(platform::opBinary, std::uint64_t{1} << 40) + "abc"));
        pollfd ready{connection.fd(), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(atOnce).count()));
        EXPECT_LT(since(started), atOnce) << "the close for an announced length over the limit";
        char first = 0;
        ASSERT_EQ(::recv(connection.fd(), &first, 1, MSG_PEEK), 1);
        EXPECT_EQ(static_cast<unsigned char>(first), 0x80 | platform::opClose);
        closing.push_back(std::move(connection)); // and never answered
    }
    RawConnection fourth(port);
    EXPECT_FALSE(fourth.open(port)) << "a fourth connection while three are closing";
    closing.clear();
    // The episode ends once a connection is accepted again.
    RawConnection fifth(port);
    for (const auto deadline = Clock::now() + 5s; !fifth.open(port) && Clock::now() < deadline;)
        fifth = RawConnection(port);
    EXPECT_TRUE(server.waitForLog("accepting new connections again (", 3s))
        << logTail(server.log());
}

// ---------------------------------------------------------------------------------------------
// e. Messages at the limit, just over it, and far over it: the limit passes, more is closed
// with 1009 and read to its end (no reset), whether the limit is a multiple of 4096 or not.

void messageLimit(LocalClientProcess& server, std::uint64_t limit) {
    const std::uint16_t port = server.port();
    const std::size_t head = protocol::makeSendRequestHead(testAddress, 0, false).size();
    {
        Client client = Client::open(port);
        const std::string message = patterned(limit - head);
        sendToSelf(client, message, false);
        const platform::Buffer back = client.receive();
        EXPECT_TRUE(protocol::parseReceived(back.view()).message == message)
            << "a request of exactly the limit";
    }
    {
        // Exactly the limit again, its last fragment empty.
        RawConnection raw(port);
        ASSERT_TRUE(raw.open(port));
        const std::string message = patterned(limit - head);
        const std::string request =
            protocol::makeSendRequestHead(testAddress, message.size(), false) + message;
        ASSERT_TRUE(raw.send(testing_support::clientFrame(platform::opBinary, request, false) +
                             testing_support::clientFrame(platform::opContinuation, "")));
        const std::string answer = readAtLeast(raw, 1, 5s);
        ASSERT_FALSE(answer.empty()) << "no answer";
        EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x80 | platform::opBinary)
            << "a request of exactly the limit, its last fragment empty, was not answered";
    }
    const std::string text = "message over --max-message (" + std::to_string(limit) + " bytes)";
    for (const std::uint64_t size : {limit + 1, limit + (1 << 20)}) {
        SCOPED_TRACE("a request of " + std::to_string(size) + " bytes");
        Client client = Client::open(port);
        const std::uint16_t local = client.localPort();
        const std::string message = patterned(size - head);
        EXPECT_EQ(failureText([&] { sendToSelf(client, message, false, 10s); }), "(no failure)");
        EXPECT_EQ(failureText([&] { client.receive(5s); }),
                  "websocket: close 1009 (message too big): " + text);
        const std::uint64_t id = connectionIdOf(server, local);
        EXPECT_EQ(server.closedLine(id, 3s), conn(id) + "closed: " + text + "; sent close 1009");
    }
}

// ---------------------------------------------------------------------------------------------
// f. Standard error closed, not read, or read by nobody at all.

void closedStandardStreams(LocalClientProcess& server) {
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(server.descriptorTarget(fd), "/dev/null") << "descriptor " << fd;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(roundTripFailure(server.port(), patterned(100 + i)), "") << "round trip " << i;
}

void unreadErrorPipe(LocalClientProcess& server) {
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(roundTripFailure(server.port(), patterned(100 + i), 5s), "")
            << "round trip " << i << " with standard error full";
    std::printf("300 round trips with --trace and standard error unread: %lld ms\n",
                static_cast<long long>(since(start).count()));
    // The pipe really filled up (64 KiB, less what did not fit of the last line).
    EXPECT_GE(server.errorPipeBytes(), 60000u);

    server.drainErrorPipe();
    EXPECT_EQ(roundTripFailure(server.port(), "after the drain"), "");
    const std::string dropped = " log lines dropped (standard error was not taking them)";
    ASSERT_TRUE(server.waitForLog(dropped, 3s)) << logTail(server.log());
    const auto lines = testing_support::linesContaining(server.log(), dropped);
    ASSERT_EQ(lines.size(), 1u);
    const std::string count = lines[0].substr(13, lines[0].size() - 13 - dropped.size());
    EXPECT_EQ(lines[0].rfind("localclient: ", 0), 0u) << lines[0];
    EXPECT_TRUE(!count.empty() && std::all_of(count.begin(), count.end(), ::isdigit) &&
                std::stoull(count) > 0)
        << lines[0];
    // What did get written are whole lines: dropping never cuts one.
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);)
        EXPECT_TRUE(line.rfind("localclient: ", 0) == 0 || line.rfind("[conn ", 0) == 0) << line;
}

void goneErrorPipe(LocalClientProcess& server) {
    EXPECT_EQ(server.descriptorTarget(2).rfind("pipe:", 0), 0u) << server.descriptorTarget(2);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(roundTripFailure(server.port(), patterned(100 + i)), "") << "round trip " << i;
}

// ---------------------------------------------------------------------------------------------
// Careless peers, and the line each one leaves in the log.

// The status code of the server's close frame at the start of `bytes` (unmasked, as a server
// sends it); -1 when they do not start with one.
int closeCode(std::string_view bytes) {
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != (0x80 | platform::opClose) ||
        (bytes[1] & 0x80) != 0 || bytes[1] < 2) {
        return -1;
    }
    return static_cast<unsigned char>(bytes[2]) << 8 | static_cast<unsigned char>(bytes[3]);
}

void carelessPeers(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    const std::string opening = platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                               platform::makeHandshakeKey());
    const std::string announcedMiB = clientFrameHeader(platform::opBinary, 1 << 20);
    struct Peer {
        std::string what;
        std::function<void(RawConnection&)> act;
        std::string line;      // after "[conn N] "
        bool prefix = false;   // the line starts with it (a detail follows)
        int receiveBuffer = 0; // set before it connects (0: the system's, autotuned)
    };
    // Opens, sends `bytes`, and reads the server's close frame with `code` until it closes.
    const auto answeredWith = [&port](std::string bytes, int code) {
        return [&port, bytes, code](RawConnection& c) {
            ASSERT_TRUE(c.open(port));
            c.send(bytes);
            EXPECT_EQ(closeCode(c.readUntilClosed(3s)), code);
            c.close();
        };
    };
    std::vector<Peer> peers = {
        {"connects and closes", [](RawConnection& c) { c.close(); },
         "closed before the handshake: by the client"},
        {"half an opening, then closes",
         [&](RawConnection& c) {
             c.send(opening.substr(0, opening.size() / 2));
             c.close();
         },
         "closed before the handshake: by the client"},
        {"not HTTP",
         [](RawConnection& c) {
             c.send("\x16\x03\x01\x02\x00 hello\r\n\r\n");
             c.readUntilClosed(3s);
             c.close();
         },
         "closed before the handshake: not a WebSocket opening (", true},
        {"silent", [](RawConnection& c) { c.readUntilClosed(4s); },
         "closed before the handshake: not finished within 1 s (--handshake-timeout)"},
        {"ends between messages",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.open(port));
             c.close();
         },
         "closed: by the client"},
        {"sends a close frame, closes once answered",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.open(port));
             c.send(testing_support::clientFrame(platform::opClose, "\x03\xe8"));
             EXPECT_EQ(closeCode(c.readUntilClosed(3s)), 1000); // the close answered
             c.close();
         },
         "closed: by the client (close 1000)"},
        {"sends a close frame, never closes",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.open(port));
             c.send(testing_support::clientFrame(platform::opClose, "\x03\xe8"));
             // The closing handshake is bounded like the opening one (1 s here).
         },
         "closed: by the client (close 1000)"},
        {"closes after 1000 bytes of a 1 MiB message",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.open(port));
             c.send(announcedMiB + std::string(1000, 'm'));
             c.close();
         },
         "closed: by the client mid-message (1000 bytes of it had arrived)"},
        {"resets after 1000 bytes of a 1 MiB message",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.open(port));
             c.send(announcedMiB + std::string(1000, 'm'));
             std::this_thread::sleep_for(200ms); // read by the server before the reset
             c.reset();
         },
         "closed: connection reset by the client", true},
        {"sends an unmasked frame", answeredWith("\x82\x01\x02", 1002),
         "closed: protocol error: ", true},
        {"sends a close frame without a code",
         answeredWith(testing_support::clientFrame(platform::opClose, ""), 1000),
         "closed: by the client (close frame without a code)"},
        {"sends invalid UTF-8 in a text frame",
         answeredWith(testing_support::clientFrame(platform::opText, "\x02\xff"), 1007),
         "closed: invalid UTF-8 in a text message; sent close 1007"},
        {"resets while its answer of 8 MiB is being written",
         [&](RawConnection& c) {
             // Its receive buffer of 64 KiB (no autotuning): the answer cannot fit in it and
             // the server's send buffer, so its write is still under way at the reset.
             ASSERT_TRUE(c.open(port));
             const std::string message = patterned(std::size_t{8} << 20);
             c.send(testing_support::clientFrame(
                 platform::opBinary,
                 protocol::makeSendRequestHead(testAddress, message.size(), false) + message));
             // The answer's first bytes: the request was read whole, and its answer is being
             // written.
             pollfd answer{c.fd(), POLLIN, 0};
             const auto answerLimit = std::chrono::milliseconds(scaled(20s));
             ASSERT_EQ(::poll(&answer, 1, static_cast<int>(answerLimit.count())), 1)
                 << "no answer began";
             c.reset();
         },
         "closed: connection reset by the client while a message was being written to it", false,
         64 << 10},
    };
    // Close codes: those a close frame may not carry or that are undefined fail the connection
    // with 1002, the others are answered with the same code.
    for (const int code :
         {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535, 1000, 3000, 4999}) {
        const bool defined = code == 1000 || (code >= 3000 && code <= 4999);
        const std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        peers.push_back({"sends close " + std::to_string(code),
                         answeredWith(testing_support::clientFrame(platform::opClose, payload),
                                      defined ? code : 1002),
                         defined ? "closed: by the client (close " + std::to_string(code) + ")"
                                 : "closed: protocol error: ",
                         !defined});
    }
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.what);
        RawConnection connection(port, {.receive = peer.receiveBuffer});
        ASSERT_TRUE(connection.connected());
        const std::uint64_t id = connectionIdOf(server, connection.localPort());
        peer.act(connection);
        const std::string line = server.closedLine(id, 3s);
        const std::string expected = conn(id) + peer.line;
        if (peer.prefix) {
            EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
        } else {
            EXPECT_EQ(line, expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A trickle against the budget: connections that each announce a 1,000,000-byte frame, send
// 108 bytes of it and then a byte every half second (from a thread of their own, so that no
// byte comes late however long the rest takes). Charged by what they announced, 20 of them
// would hold 20 MiB of a 16 MiB budget; charged by what arrived, newcomers and a 1 MiB round
// trip are served while they hang on (well within their window of 10 s), and --min-rate closes
// them at the end of their first --read-timeout window, not for a stall.

constexpr auto trickleWindow = 10s;

void trickleAgainstTheBudget(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    std::vector<RawConnection> trickles;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 20; ++i) {
        RawConnection& trickle = trickles.emplace_back(port);
        ASSERT_TRUE(trickle.open(port));
        ids.push_back(connectionIdOf(server, trickle.localPort()));
        ASSERT_TRUE(
            trickle.send(clientFrameHeader(platform::opBinary, 1'000'000) + std::string(108, 't')));
    }
    // Every trickle's first window began before this.
    const auto fed = Clock::now();
    std::atomic<bool> feeding = true;
    std::thread feeder([&] {
        while (feeding) {
            std::this_thread::sleep_for(500ms);
            for (RawConnection& trickle : trickles)
                trickle.send("t");
        }
    });
    std::this_thread::sleep_for(200ms); // read by the server
    {
        Client newcomer = Client::open(port);
        expectServed(newcomer);
    }
    EXPECT_EQ(roundTripFailure(port, patterned(1 << 20)), "")
        << "1 MiB, while the trickles hold on";
    for (const std::uint64_t id : ids)
        EXPECT_EQ(server.closedLine(id, 0ms), "") << "closed before the newcomers were served";

    std::size_t closed = 0;
    while (closed < ids.size() && since(fed) < trickleWindow + scaled(20s)) {
        std::this_thread::sleep_for(50ms);
        closed = 0;
        for (const std::uint64_t id : ids)
            closed += server.closedLine(id, 0ms).empty() ? 0 : 1;
    }
    const auto closedAfter = since(fed);
    feeding = false;
    feeder.join();
    for (const std::uint64_t id : ids) {
        const std::string line = server.closedLine(id, 0ms);
        const std::string expected =
            conn(id) + "closed: message under way slower than --min-rate 500 bytes/s (";
        EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
    }
    // At the end of the first window, which began before `fed`, not of the second one.
    EXPECT_LT(closedAfter, trickleWindow + 5s);
    std::printf("20 trickles closed by --min-rate %lld ms after the last one began\n",
                static_cast<long long>(closedAfter.count()));
}

// ---------------------------------------------------------------------------------------------
// Peers that send pings between messages and never read the pongs: the pong writes stall, and
// the write timeout (2 s here) closes them as it closes a peer that does not read its messages.

void nonReadingPingers(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    std::string pings;
    for (int i = 0; i < 4096; ++i)
        pings += testing_support::clientFrame(platform::opPing, std::string(125, 'p'));
    std::vector<RawConnection> pingers;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        RawConnection& pinger = pingers.emplace_back(port);
        ASSERT_TRUE(pinger.open(port));
        ids.push_back(connectionIdOf(server, pinger.localPort()));
        // Until the server stops reading them (a send gives up after 2 s without progress).
        std::size_t sent = 0;
        const auto start = Clock::now();
        while (since(start) < 20s && pinger.send(pings))
            sent += pings.size();
        EXPECT_GT(sent, std::size_t{1} << 20) << "pings sent before the server stopped reading";
    }
    for (const std::uint64_t id : ids)
        EXPECT_EQ(server.closedLine(id, 5s),
                  conn(id) + "closed: writes made no progress for 2 s (--write-timeout)");
}

// ---------------------------------------------------------------------------------------------
// Frame headers at the edges of --max-message (65536 here) and --read-timeout (2 s here): a
// header that takes its message over the limit gets 1009 with the reason as soon as it is
// whole, before any payload (first frames and continuations, lengths with the top bit set
// included), and a header with nothing after it is a message under way like any other.

void frameHeaderEdges(LocalClientProcess& server) {
    using testing_support::clientFrame;
    const std::uint16_t port = server.port();
    const std::string begun = clientFrame(platform::opBinary, std::string(1000, 'b'), false);
    // The masking bit and 127, then a 64-bit length of 2^63 and the masking key.
    const std::string topBit = "\xff\x80"s + std::string(7, '\0') + "\x01\x02\x03\x04";
    const std::string reason = "message over --max-message (65536 bytes)";
    const std::string tooBig = "closed: " + reason + "; sent close 1009";
    const auto stalled = [](int arrived) {
        return "closed: no byte of the message under way for 2 s (--read-timeout; " +
               std::to_string(arrived) + " bytes of it had arrived)";
    };
    struct Edge {
        const char* what;
        std::string bytes;
        std::string line; // after "[conn N] "
    };
    const std::vector<Edge> edges = {
        {"a header over the limit", clientFrameHeader(platform::opBinary, 65537), tooBig},
        {"a continuation header taking the message over the limit",
         begun + clientFrameHeader(platform::opContinuation, 64537), tooBig},
        {"a header with the top bit of its length set", "\x82" + topBit, tooBig},
        {"a continuation header with the top bit set", begun + "\x80" + topBit, tooBig},
        {"a bare header", clientFrameHeader(platform::opBinary, 1000), stalled(0)},
        {"half a header", "\x82\xfe", stalled(0)},
        {"a bare continuation header", begun + clientFrameHeader(platform::opContinuation, 1000),
         stalled(1000)},
    };
    std::vector<RawConnection> connections;
    std::vector<std::uint64_t> ids;
    for (const Edge& edge : edges) {
        SCOPED_TRACE(edge.what);
        RawConnection& connection = connections.emplace_back(port);
        ASSERT_TRUE(connection.open(port));
        ids.push_back(connectionIdOf(server, connection.localPort()));
        const auto sent = Clock::now();
        ASSERT_TRUE(connection.send(edge.bytes));
        if (edge.line != tooBig) continue;
        const std::string close = readAtLeast(connection, 4 + reason.size(), scaled(10s));
        EXPECT_LT(since(sent), atOnce) << "the close for a header over the limit";
        EXPECT_EQ(closeCode(close), 1009);
        EXPECT_EQ(close.size() > 4 ? close.substr(4) : "", reason);
    }
    for (std::size_t i = 0; i < edges.size(); ++i)
        EXPECT_EQ(server.closedLine(ids[i], 4s), conn(ids[i]) + edges[i].line) << edges[i].what;
}

// ---------------------------------------------------------------------------------------------
// Openings with large headers: up to 16 KiB of them are upgraded (one header of 2 KB, a 4 KiB
// cookie as browsers send, 1000 small headers), with a frame sent right behind the opening
// served as well; 64 KiB of headers are answered with 431.

void largeOpenings(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    const std::string opening = platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                               platform::makeHandshakeKey());
    // The opening with more header lines before its empty line.
    const auto with = [&](const std::string& lines) {
        return opening.substr(0, opening.size() - 2) + lines + "\r\n";
    };
    const auto smallHeaders = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            lines += 'X';
            lines += std::to_string(i);
            lines += ": v\r\n";
        }
        return lines;
    };
    const std::string selfAddressFrame =
        testing_support::clientFrame(platform::opBinary, protocol::selfAddressRequest);
    const std::string answered = "\x82\x61"s + selfAddressResponse();
    // The opening with a filler header that makes its head (request line, header lines and
    // the empty line) exactly `size` bytes.
    const auto headOf = [&](std::size_t size) {
        const std::string bare = with("X-Filler: \r\n");
        return with("X-Filler: " + std::string(size - bare.size(), 'f') + "\r\n");
    };
    const std::pair<const char*, std::string> upgraded[] = {
        {"a head of exactly 16384 bytes", headOf(16384)},
        {"a header of 2 KB", with("X-Filler: " + std::string(2000, 'f') + "\r\n")},
        {"a 4 KiB cookie", with("Cookie: session=" + std::string(4096, 'c') + "\r\n")},
        {"1000 small headers", with(smallHeaders(1000))},
    };
    for (const auto& [what, request] : upgraded) {
        SCOPED_TRACE(what);
        RawConnection connection(port);
        ASSERT_TRUE(connection.send(request + selfAddressFrame));
        expectUpgradedAndAnswered(connection, answered);
    }

    const std::pair<const char*, std::string> tooLarge[] = {
        {"a head of 16385 bytes", headOf(16385)},
        {"70 KB of small headers", with(smallHeaders(7000))}, // the server may stop reading early
    };
    for (const auto& [what, request] : tooLarge) {
        SCOPED_TRACE(what);
        RawConnection connection(port);
        const std::uint64_t id = connectionIdOf(server, connection.localPort());
        connection.send(request);
        const std::string got = connection.readUntilClosed(3s);
        EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
            << got.substr(0, 200);
        EXPECT_EQ(server.closedLine(id, 3s),
                  conn(id) + "closed before the handshake: request headers over 16384 bytes; "
                             "answered 431");
    }
}

// ---------------------------------------------------------------------------------------------
// Openings from web pages: a browser names the page in an Origin header. Without --allow-origin
// every such opening is answered 403 and logged with its origin; --allow-origin serves the
// origins it names (scheme and host in any case), `*` any; an opening without Origin is served
// whatever the option says.

struct OriginOpening {
    std::string what;
    std::vector<std::string> origins; // an Origin header line for each
    bool served;
    std::string shown = {}; // how the log names the last origin, when not as sent
};

void originOpenings(LocalClientProcess& server, const std::vector<OriginOpening>& openings) {
    const std::uint16_t port = server.port();
    const std::string opening = platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                               platform::makeHandshakeKey());
    const std::string selfAddressFrame =
        testing_support::clientFrame(platform::opBinary, protocol::selfAddressRequest);
    const std::string answered = "\x82\x61"s + selfAddressResponse();
    for (const OriginOpening& o : openings) {
        SCOPED_TRACE(o.what);
        std::string request = opening.substr(0, opening.size() - 2);
        for (const std::string& origin : o.origins)
            request += "Origin: " + origin + "\r\n";
        request += "\r\n";
        RawConnection connection(port);
        const std::uint64_t id = connectionIdOf(server, connection.localPort());
        ASSERT_TRUE(connection.send(request + (o.served ? selfAddressFrame : "")));
        if (o.served) {
            expectUpgradedAndAnswered(connection, answered);
            EXPECT_EQ(server.closedLine(id, 0ms), "");
            continue;
        }
        const std::string got = connection.readUntilClosed(3s);
        EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got.substr(0, 200);
        // The first origin not allowed is named: here the last one given.
        const std::string why = "an opening from a web page (Origin " +
                                (o.shown.empty() ? o.origins.back() : o.shown) +
                                ") not allowed by --allow-origin";
        EXPECT_NE(got.find("\r\n\r\nlocalclient: " + why + "\n"), std::string::npos) << got;
        EXPECT_EQ(server.closedLine(id, 3s),
                  conn(id) + "closed before the handshake: " + why + "; answered 403");
    }
}

// ---------------------------------------------------------------------------------------------
// The reserve that nothing but small messages take, at --max-memory 64M with a descriptor limit
// of 4096: the cap is lowered to 1024 connections, whose 32 KiB each are set aside. Large
// answers that their clients do not read (each more than the socket buffers take) take what
// they may (the rest: the second of 20 MiB is refused), then 600 connections open and stay idle; a
// newcomer's small requests are served at once and still a moment later. Were the connections' cost
// taken from what messages use, the idle ones would push the budget past its limit and the
// newcomers would get 1013.

void slowReadersAndIdleConnections(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    EXPECT_TRUE(server.waitForLog("localclient: --max-connections lowered to 1024 (the descriptor "
                                  "limit allows 4063)",
                                  3s))
        << logTail(server.log());
    const std::string message = patterned(std::size_t{20} << 20);
    std::vector<Client> holders;
    std::string rejection;
    for (int i = 0; i < 6 && rejection.empty(); ++i) {
        Client client = Client::open(port, {.receive = 4096});
        sendToSelf(client, message, false, 20s);
        const int first = client.peekByte(5s);
        if (first >= 0 && (first & 0x0f) == platform::opBinary) {
            holders.push_back(std::move(client));
            continue;
        }
        ASSERT_EQ(first, 0x80 | platform::opClose) << "neither the message nor a close frame";
        rejection = failureText([&] { client.receive(5s); });
    }
    EXPECT_EQ(rejection,
              "websocket: close 1013: out of memory budget (--max-memory 67108864 bytes)");
    ASSERT_FALSE(holders.empty());
    std::vector<Client> idle;
    for (int i = 0; i < 600; ++i)
        idle.push_back(Client::open(port));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "at once" : "2 s later");
        Client newcomer = Client::open(port);
        expectServed(newcomer);
        sendToSelf(newcomer, "small", true);
        EXPECT_EQ(failureText([&] {
                      EXPECT_EQ(protocol::parseReceived(newcomer.receive(5s).view()).message,
                                "small");
                  }),
                  "(no failure)");
        if (round == 0) std::this_thread::sleep_for(2s);
    }
    // The abuse held all along: the answers wait unread, the idle connections are served too.
    for (Client& holder : holders) {
        EXPECT_GT(holder.unreadBytes(), 0u);
        EXPECT_LT(holder.unreadBytes(), message.size()) << "the answer is not held by the server";
        EXPECT_EQ(server.closedLine(connectionIdOf(server, holder.localPort()), 0ms), "");
    }
    expectServed(idle.front());
    expectServed(idle.back());
    std::printf("%zu answers of 20 MiB unread, 600 idle connections: newcomers served\n",
                holders.size());
}

// Small replies queued behind an answer its client does not read, at --max-memory 64M with a
// cap of 16: three large answers wait unread (60.5 MiB of the rest's 61.5 MiB), then B sends
// 1000 replies of 3900 bytes through A's SURBs, which would wait behind A's answer. Each is a
// small message, but waiting behind others it comes out of the rest: once the rest is taken, A
// is closed with 1013 and what waits for it is freed, before the replies take the reserve, so
// a newcomer's small requests are served. Queued on, they would take the reserve as well and
// the newcomer would get 1013 until A's write timeout (3 s here).

void repliesBehindAnUnreadAnswer(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    // A and the other two that leave their answers unread have 4 KiB receive buffers.
    const testing_support::SocketBuffers small{.receive = 4096};
    Client a = Client::open(port, small);
    const std::uint64_t aId = connectionIdOf(server, a.localPort());
    std::vector<std::string> surbs;
    for (int i = 0; i < 1000; ++i) {
        sendToSelf(a, "s", true);
        const platform::Buffer back = a.receive();
        const auto surb = protocol::parseReceived(back.view()).replySURB;
        ASSERT_TRUE(surb);
        surbs.emplace_back(*surb);
    }
    // An answer of `mib` MiB that its client does not read (more than the socket buffers take).
    const auto unreadAnswer = [&](Client& client, std::size_t mib) {
        sendToSelf(client, patterned(mib << 20), false, 20s);
        EXPECT_EQ(client.peekByte(5s) & 0x0f, platform::opBinary) << mib << " MiB not held";
    };
    unreadAnswer(a, 20);
    std::vector<Client> unread;
    for (const std::size_t mib : {20, 19})
        unreadAnswer(unread.emplace_back(Client::open(port, small)), mib);
    EXPECT_EQ(server.closedLine(aId, 0ms), "");

    Client b = Client::open(port);
    const std::string reply(3900, 'r');
    for (const std::string& surb : surbs)
        b.send(protocol::makeReplyRequest(reply, surb), 5s);
    Client newcomer = Client::open(port);
    expectServed(newcomer);
    sendToSelf(newcomer, "small", false);
    EXPECT_EQ(failureText([&] {
                  EXPECT_EQ(protocol::parseReceived(newcomer.receive(5s).view()).message, "small");
              }),
              "(no failure)");
    EXPECT_EQ(server.closedLine(aId, 5s),
              conn(aId) +
                  "closed: out of memory budget (--max-memory 67108864 bytes) with messages "
                  "waiting: 64487424 bytes of it are for messages over 4 KiB, once 524288 are "
                  "set aside for the 16 connections the cap lets in and 2097152 kept for "
                  "messages of at most 4 KiB; raise --max-memory or lower --max-connections; "
                  "sent close 1013");
    for (Client& client : unread)
        EXPECT_EQ(server.closedLine(connectionIdOf(server, client.localPort()), 0ms), "");
}

// Idle connections alone, at --max-memory 16M with a descriptor limit of 4096: the cap is
// lowered to 256, the 257th connection is refused with 503, and once one goes a newcomer is
// let in and served. Charged against what messages use, 1400 idle connections would take it
// all and the newcomer would get 1013.

void idleConnectionsUpToTheCap(LocalClientProcess& server) {
    const std::uint16_t port = server.port();
    EXPECT_TRUE(server.waitForLog(
        "localclient: --max-connections lowered to 256 (the descriptor limit allows 4063)", 3s))
        << logTail(server.log());
    std::vector<Client> idle;
    std::string refusal;
    while (idle.size() < 1400 && refusal.empty()) {
        try {
            idle.push_back(Client::open(port, 5s));
        } catch (const platform::Failure& failure) {
            refusal = failure.text();
        }
    }
    EXPECT_EQ(refusal, "websocket: bad handshake");
    EXPECT_EQ(idle.size(), 256u) << "connections let in at the lowered cap";
    ASSERT_FALSE(idle.empty());
    idle.pop_back(); // (its lines may be among those the log holds back)
    Client newcomer = [&] {
        const auto deadline = Clock::now() + 3s;
        for (;;) { // its slot is free once the server has closed its descriptor
            try {
                return Client::open(port, 5s);
            } catch (const platform::Failure&) {
                if (Clock::now() > deadline) throw;
                std::this_thread::sleep_for(50ms);
            }
        }
    }();
    expectServed(newcomer);
    sendToSelf(newcomer, patterned(4000), false);
    EXPECT_EQ(failureText([&] {
                  EXPECT_TRUE(protocol::parseReceived(newcomer.receive(5s).view()).message ==
                              patterned(4000));
              }),
              "(no failure)");
    expectServed(idle.front());
}

// ---------------------------------------------------------------------------------------------
// s. Readers at steady rates of 0.5, 1.2, 10 and 100 times --min-rate (12,000 bytes a second,
// --write-timeout 5) of a 6 MiB answer each, more than the server's send buffer takes, with a
// 4 KiB receive buffer: their TCP windows reopen in steps of a few KB. Progress is what each
// client takes, so only the first is closed as slow, and the others are kept.

constexpr std::uint64_t slowReadRate = 12000;
constexpr auto slowReadWindow = 5s;

// A WebSocket connection with a receive buffer of `bytes`, set before it connects; -1 when it
// fails.
int openWithReceiveBuffer(std::uint16_t port, int bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request = platform::makeHandshakeRequest("127.0.0.1:" + std::to_string(port),
                                                               platform::makeHandshakeKey());
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        answer = "unsent";
    while (answer.find("\r\n\r\n") == std::string::npos) {
        char byte = 0; // byte by byte: nothing of what follows the answer is taken
        if (::recv(fd, &byte, 1, 0) != 1) break;
        answer += byte;
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads at `rate` bytes a second on average, in small steps, until `stop` or the stream ends.
void readAtRate(int fd, std::uint64_t rate, const std::atomic<bool>& stop,
                std::atomic<std::uint64_t>& got) {
    const auto start = Clock::now();
    while (!stop) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(rate));
        if (due > got) {
            char chunk[65536];
            const std::size_t want = std::min<std::uint64_t>(sizeof chunk, due - got);
            const ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
            if (n > 0) {
                got += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

void slowReaders(LocalClientProcess& server) {
    constexpr std::size_t answerSize = std::size_t{6} << 20;
    const std::string message = patterned(answerSize, 3);
    std::string request = protocol::makeSendRequest(testAddress, message, false);
    const std::string header = clientFrameHeader(0x2, request.size());
    for (std::size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<char>(request[i] ^ "\x01\x02\x03\x04"[i % 4]);
    request.insert(0, header);
    const std::array<double, 4> factors{0.5, 1.2, 10, 100};

    std::array<int, factors.size()> fds{};
    std::array<std::uint64_t, factors.size()> ids{};
    for (std::size_t i = 0; i < factors.size(); ++i) {
        fds[i] = openWithReceiveBuffer(server.port(), 4096);
        ASSERT_GE(fds[i], 0);
        ids[i] = connectionIdOf(server, testing_support::localPort(fds[i]));
    }
    std::atomic<bool> stop{false};
    std::array<std::atomic<std::uint64_t>, factors.size()> got{};
    std::vector<std::thread> readers;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < factors.size(); ++i)
        readers.emplace_back([&, i] {
            std::string_view rest = request;
            while (!rest.empty()) {
                const ssize_t n = ::send(fds[i], rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0 && errno != EINTR) return;
                if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
            }
            readAtRate(fds[i], static_cast<std::uint64_t>(factors[i] * slowReadRate), stop, got[i]);
        });

    // The half-rate reader is closed as slow, within a few windows.
    const std::string slow = conn(ids[0]) + "closed: writes slower than --min-rate " +
                             std::to_string(slowReadRate) + " bytes/s (";
    const bool closed = server.waitForLog(slow, 6 * slowReadWindow);
    // The others are watched for four windows at least, and two past that closing.
    const auto watched = std::max(start + 4 * slowReadWindow, Clock::now() + 2 * slowReadWindow);
    std::this_thread::sleep_until(watched);
    const std::string log = server.log();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_TRUE(closed) << logTail(log);
    for (std::size_t i = 1; i < factors.size(); ++i)
        EXPECT_EQ(testing_support::linesContaining(log, conn(ids[i]) + "closed"),
                  std::vector<std::string>{})
            << "the reader at " << factors[i] << " times --min-rate, after taking " << got[i]
            << " bytes";
    // The abuse really happened: the readers read at their rates, the fastest all of it.
    EXPECT_LT(got[0].load(), answerSize / 4);
    EXPECT_GE(got[3].load(), answerSize);
    std::printf("slow readers: %s after %llu bytes; the others took %llu, %llu and %llu bytes\n",
                closed ? "the half-rate one closed" : "the half-rate one not closed",
                static_cast<unsigned long long>(got[0]), static_cast<unsigned long long>(got[1]),
                static_cast<unsigned long long>(got[2]), static_cast<unsigned long long>(got[3]));
    for (const int fd : fds)
        ::close(fd);
}

// ---------------------------------------------------------------------------------------------

struct AbuseCase {
    std::string name;
    LocalClientLaunch launch;
    std::function<void(LocalClientProcess&)> abuse;
    std::string sanitizerSkip = {}; // why it cannot run under the sanitizers, if it cannot
};

std::vector<AbuseCase> abuseCases() {
    return {
        {"OversizedSurbFieldUnderAnAddressSpaceLimit",
         {withTestAddress({"--max-message", "512M", "--max-memory", "1G"}), ErrorOutput::file, 0,
          addressSpaceLimit},
         oversizedSurbField,
         "AddressSanitizer reserves far more address space than the limit allows"},
        {"SilentConnectionsUpToTheCap",
         {withTestAddress({}), ErrorOutput::file, 64},
         [](LocalClientProcess& s) {
             // 64 descriptors, less the 33 that the process keeps with one endpoint.
             descriptorFlood(s, "at the connection cap (--max-connections 31)", 31);
         }},
        {"SilentConnectionsUntilTheDescriptorsRunOut",
         {withTestAddress({"--max-connections", "1000"}), ErrorOutput::file, 64},
         [](LocalClientProcess& s) { descriptorFlood(s, "out of file descriptors", {}); },
         "the sanitizers' runtime opens pipes of its own (to probe memory), which fails once the "
         "descriptors have run out"},
        {"NonReadersAgainstTheMemoryBudget",
         {withTestAddress({"--max-memory", "64M", "--max-connections", "16"})},
         memoryBudget},
        {"StalledSurbHolder", {withTestAddress({"--write-timeout", "5"})}, stalledHolder},
        {"StalledMidMessage",
         {withTestAddress(
             {"--max-memory", "16M", "--max-connections", "16", "--read-timeout", "2"})},
         stalledMidMessage},
        {"ClosingConnectionsAtTheCap",
         {withTestAddress(
             {"--max-connections", "3", "--max-message", "4096", "--handshake-timeout", "10"})},
         closingConnectionsAtTheCap},
        {"MessageLimitOf65536",
         {withTestAddress({"--max-message", "65536"})},
         [](LocalClientProcess& s) { messageLimit(s, 65536); }},
        {"MessageLimitOf65537",
         {withTestAddress({"--max-message", "65537"})},
         [](LocalClientProcess& s) { messageLimit(s, 65537); }},
        {"MessageLimitOf64K",
         {withTestAddress({"--max-message", "64K"})},
         [](LocalClientProcess& s) { messageLimit(s, 65536); }},
        {"MessageLimitOf4097",
         {withTestAddress({"--max-message", "4097"})},
         [](LocalClientProcess& s) { messageLimit(s, 4097); }},
        {"StandardStreamsClosed",
         {withTestAddress({"--trace"}), ErrorOutput::closed},
         closedStandardStreams},
        {"StandardErrorNotRead",
         {withTestAddress({"--trace"}), ErrorOutput::unreadPipe},
         unreadErrorPipe},
        {"StandardErrorReaderGone",
         {withTestAddress({"--trace"}), ErrorOutput::readerGonePipe},
         goneErrorPipe},
        {"CarelessPeers", {withTestAddress({"--handshake-timeout", "1"})}, carelessPeers},
        {"TrickleAgainstTheBudget",
         {withTestAddress({"--max-memory", "16M", "--read-timeout", "10"})},
         trickleAgainstTheBudget},
        {"NonReadingPingers", {withTestAddress({"--write-timeout", "2"})}, nonReadingPingers},
        {"FrameHeaderEdges",
         {withTestAddress({"--max-message", "65536", "--read-timeout", "2"})},
         frameHeaderEdges},
        {"LargeOpenings", {withTestAddress({})}, largeOpenings},
        {"OpeningsFromWebPagesRefused",
         {withTestAddress({})},
         [](LocalClientProcess& s) {
             originOpenings(s, {{"no Origin", {}, true},
                                {"a page's origin", {"http://localhost:8000"}, false},
                                {"a sandboxed page", {"null"}, false},
                                // Each reads one way: a backslash is doubled, a byte above
                                // ASCII is \xHH.
                                {"a backslash", {"http://a\\x80"}, false, "http://a\\\\x80"},
                                {"a byte above ASCII", {"http://a\x80"}, false, "http://a\\x80"}});
         }},
        {"OpeningsWithTheWebSocketsOwnOrigin",
         {withTestAddress({})},
         [](LocalClientProcess& s) {
             // The scheme, host and port the client connected to are no web page's: served
             // without --allow-origin. A name of another host, rebound to this one, is not.
             const std::string port = std::to_string(s.port());
             const std::string other = std::to_string(s.port() == 65535 ? 65534 : s.port() + 1);
             originOpenings(s, {{"its own origin", {"http://127.0.0.1:" + port}, true},
                                {"localhost and its port", {"http://LocalHost:" + port}, true},
                                {"another port", {"http://127.0.0.1:" + other}, false},
                                {"another scheme", {"https://127.0.0.1:" + port}, false},
                                {"no port", {"http://127.0.0.1"}, false},
                                {"a name rebound to it", {"http://rebound.example:" + port},
                                 false}});
         }},
        {"OpeningsFromAllowedOrigins",
         {withTestAddress({"--allow-origin", "http://localhost:8000",
                           "--allow-origin=https://app.example:8443"})},
         [](LocalClientProcess& s) {
             originOpenings(
                 s,
                 {{"no Origin", {}, true},
                  {"an allowed origin", {"http://localhost:8000"}, true},
                  {"the other allowed origin", {"https://app.example:8443"}, true},
                  {"an allowed origin in capitals", {"HTTP://LOCALHOST:8000"}, true},
                  {"another port", {"http://localhost:8001"}, false},
                  {"another scheme", {"https://localhost:8000"}, false},
                  {"an allowed origin as a prefix", {"http://localhost:8000.evil.example"}, false},
                  {"an allowed origin and another",
                   {"http://localhost:8000", "http://evil.example"},
                   false}});
         }},
        {"OpeningsFromAnyOrigin",
         {withTestAddress({"--allow-origin", "*"})},
         [](LocalClientProcess& s) {
             originOpenings(s, {{"no Origin", {}, true},
                                {"a page's origin", {"http://evil.example"}, true},
                                {"a sandboxed page", {"null"}, true}});
         }},
        {"LargeAnswersReadSlowlyAndIdleConnections",
         {withTestAddress({"--max-memory", "64M"}), ErrorOutput::file, 4096},
         slowReadersAndIdleConnections},
        {"SmallRepliesBehindAnUnreadAnswer",
         {withTestAddress(
             {"--max-memory", "64M", "--max-connections", "16", "--write-timeout", "60"})},
         repliesBehindAnUnreadAnswer},
        {"IdleConnectionsUpToALoweredCap",
         {withTestAddress({"--max-memory", "16M"}), ErrorOutput::file, 4096},
         idleConnectionsUpToTheCap},
        {"ReadersAroundTheMinimumRate",
         {withTestAddress({"--min-rate", std::to_string(slowReadRate), "--write-timeout",
                           std::to_string(slowReadWindow.count())})},
         slowReaders},
    };
}

void PrintTo(const AbuseCase& c, std::ostream* out) {
    *out << c.name;
}

class LocalClientAbuse : public ::testing::TestWithParam<AbuseCase> {};

TEST_P(LocalClientAbuse, StaysUpAndServesWellBehavedClients) {
    const AbuseCase& c = GetParam();
    if (!c.sanitizerSkip.empty() && UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << c.sanitizerSkip;
    testing_support::Watchdog watchdog(caseLimit, "abuse case " + c.name);
    LocalClientProcess server(LOCALCLIENT_PATH, c.launch);

    c.abuse(server);

    EXPECT_TRUE(server.running()) << "localclient did not survive the abuse";
    EXPECT_EQ(roundTripFailure(server.port(), patterned(3000, 7)), ""); // under every limit here
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << "localclient's exit status after SIGTERM";
    const bool logged = c.launch.errorOutput == ErrorOutput::file ||
                        c.launch.errorOutput == ErrorOutput::unreadPipe;
    if (logged) {
        const std::string log = server.log();
        EXPECT_NE(log.find("localclient: stopping on signal 15\n"), std::string::npos)
            << logTail(log);
        EXPECT_EQ(testing_support::linesContaining(log, "internal failure"),
                  std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalClientAbuse, ::testing::ValuesIn(abuseCases()),
                         [](const ::testing::TestParamInfo<AbuseCase>& info) {
                             return info.param.name;
                         });

} // namespace
