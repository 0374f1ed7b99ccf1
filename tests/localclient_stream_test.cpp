// What localclient makes of a client's byte stream, below the WebSocket layer: the frames of
// waiting messages gathered into one write, the frame scanner that follows frames as they arrive,
// the pace that tells bytes that stopped or trickle, the message buffer that grows with what
// arrives, and the read-ahead socket, which holds back a header that breaks a rule and keeps a
// buffer only while bytes flow.
#include "localclient/budget.hpp"
#include "localclient/flush_queue.hpp"
#include "localclient/frame_batch.hpp"
#include "localclient/frame_scanner.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/pace.hpp"
#include "localclient/peer_queue.hpp"
#include "localclient/read_ahead_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace net = boost::asio;
using namespace localclient;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Verdict = FrameScanner::Verdict;

// A client frame header, masked with the key 01 02 03 04, its length in the shortest form.
std::string header(std::uint8_t first, std::uint64_t length) {
    std::string out(1, static_cast<char>(first));
    if (length < 126) {
        out += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
        out += static_cast<char>(0x80 | 126);
        for (int shift : {8, 0})
            out += static_cast<char>(length >> shift);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(length >> shift);
    }
    return out + "\x01\x02\x03\x04";
}

std::string frame(std::uint8_t first, std::string const& payload) {
    std::string out = header(first, payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ (1 + i % 4));
    return out;
}

constexpr std::uint8_t binary = 0x82, firstOfMore = 0x02, continuation = 0x00, lastOf = 0x80,
                       close = 0x88, ping = 0x89;

struct ScanCase {
    char const* what;
    std::string stream;
    std::size_t held; // bytes at its end not taken
    Verdict verdict;
    bool underWay;
    std::uint64_t messageBytes;
};

// Limit 1000.
std::vector<ScanCase> scanCases() {
    std::string const begun = frame(firstOfMore, std::string(600, 'b'));
    std::string const overflow = "\x82\xff\x80"s + std::string(7, '\0') + "\x01\x02\x03\x04";
    return {
        {"exactly the limit, the last fragment empty",
         frame(firstOfMore, std::string(1000, 'x')) + frame(lastOf, ""), 0, Verdict::fine, false,
         1000},
        {"exactly the limit in two fragments with a ping between",
         begun + frame(ping, "p") + frame(lastOf, std::string(400, 'y')), 0, Verdict::fine, false,
         1000},
        {"a header one byte over, held at its last byte", header(binary, 1001), 1,
         Verdict::overLimit, true, 0},
        {"a continuation header taking the message over", begun + header(continuation, 401), 1,
         Verdict::overLimit, true, 600},
        {"an unmasked header over the limit", "\x82\x7e\x03\xe9", 1, Verdict::overLimit, true, 0},
        {"a length with its top bit set", overflow, 1, Verdict::overLimit, true, 0},
        {"close 5000, held at the second byte of its code", frame(close, "\x13\x88"), 1,
         Verdict::undefinedCloseCode, true, 0},
        {"close 4999 with a reason", frame(close, "\x13\x87 bye"), 0, Verdict::fine, false, 0},
        {"half a header", "\x82", 0, Verdict::fine, true, 0},
        {"a bare header", header(binary, 10), 0, Verdict::fine, true, 0},
        {"a bare continuation header", begun + header(lastOf, 10), 0, Verdict::fine, true, 600},
    };
}

TEST(LocalClientFrameScanner, FollowsFramesAndHoldsBackTheByteThatBreaksARule) {
    for (auto const& c : scanCases()) {
        SCOPED_TRACE(c.what);
        std::size_t const taken = c.stream.size() - c.held;
        auto const* bytes = reinterpret_cast<unsigned char const*>(c.stream.data());
        FrameScanner whole(1000);
        EXPECT_EQ(whole.scan(bytes, c.stream.size()), taken);
        EXPECT_EQ(whole.verdict(), c.verdict);
        EXPECT_EQ(whole.underWay(), c.underWay);
        EXPECT_EQ(whole.messageBytes(), c.messageBytes);
        if (c.verdict == Verdict::undefinedCloseCode) {
            EXPECT_EQ(whole.closeCode(), 5000);
        }
        // The same however the stream is cut into pieces: in two at every point, and byte by byte.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            FrameScanner split(1000);
            std::size_t inTwo = split.scan(bytes, cut);
            if (inTwo == cut) inTwo += split.scan(bytes + cut, c.stream.size() - cut);
            EXPECT_EQ(inTwo, taken) << "cut at " << cut;
            EXPECT_EQ(split.verdict(), c.verdict) << "cut at " << cut;
        }
        FrameScanner trickle(1000);
        std::size_t oneByOne = 0;
        while (oneByOne < c.stream.size() && trickle.scan(bytes + oneByOne, 1) == 1)
            ++oneByOne;
        EXPECT_EQ(oneByOne, taken);
        EXPECT_EQ(trickle.messageBytes(), c.messageBytes);
    }
    // A length with its top bit set is over any limit.
    FrameScanner unlimited(~std::uint64_t{0});
    std::string const overflow = "\x82\xff\x80"s + std::string(7, '\0') + "\x01\x02\x03\x04";
    unlimited.scan(reinterpret_cast<unsigned char const*>(overflow.data()), overflow.size());
    EXPECT_EQ(unlimited.verdict(), Verdict::overLimit);
}

TEST(LocalClientPace, StallsAndTricklesFailMovingBytesPass) {
    auto const t0 = Pace::Clock::time_point{} + 1000s;
    Pace trickle(10s, 100); // 1000 bytes per window of 10 s
    trickle.start(t0, 0);
    EXPECT_EQ(trickle.nextCheck(), t0 + 10s);
    trickle.moved(t0 + 5s, 600);
    EXPECT_EQ(trickle.check(t0 + 9s), Pace::Verdict::moving);
    EXPECT_EQ(trickle.check(t0 + 10s), Pace::Verdict::slow);
    EXPECT_EQ(trickle.windowBytes(), 600U);

    Pace stall(10s, 100);
    stall.start(t0, 5000);
    stall.moved(t0 + 5s, 6500);
    EXPECT_EQ(stall.check(t0 + 10s), Pace::Verdict::moving); // a window of 1500: the next one
    EXPECT_EQ(stall.nextCheck(), t0 + 15s);                  // no byte since t0 + 5 s
    EXPECT_EQ(stall.check(t0 + 15s), Pace::Verdict::stalled);

    Pace noMinimum(10s, 0);
    noMinimum.start(t0, 0);
    noMinimum.moved(t0 + 9s, 1);
    EXPECT_EQ(noMinimum.check(t0 + 10s), Pace::Verdict::moving);
    noMinimum.moved(t0 + 19s, 2);
    EXPECT_EQ(noMinimum.check(t0 + 20s), Pace::Verdict::moving);
    EXPECT_EQ(noMinimum.check(t0 + 29s), Pace::Verdict::stalled);
}

// A peer that announces a large frame and trickles its bytes: read by what growthRoom()
// allows, the buffer holds, and is charged, at most twice what arrived (or its first block).
TEST(LocalClientMessageBuffer, GrowsWithWhatArrivesNotWithWhatWasAnnounced) {
    Budget budget{std::uint64_t{1} << 40};
    MessageBuffer buffer(&budget);
    std::uint64_t announced = 1'000'000;
    auto arrive = [&](std::size_t bytes) {
        auto const room = buffer.prepare(std::min<std::uint64_t>(announced, buffer.growthRoom()));
        bytes = std::min(bytes, room.size());
        std::memset(room.data(), 't', bytes);
        buffer.commit(bytes);
        announced -= bytes;
    };
    arrive(108);
    for (int i = 0; i < 100; ++i)
        arrive(1);
    EXPECT_EQ(buffer.capacity(), MessageBuffer::firstBlock);
    EXPECT_EQ(budget.held, MessageBuffer::firstBlock);
    while (announced > 0) {
        arrive(64 << 10);
        EXPECT_LE(budget.held, std::max<std::uint64_t>(4096, 2 * buffer.size()) + (512 << 10));
        if (buffer.size() <= (1 << 20)) {
            EXPECT_LE(buffer.capacity(), 2 * buffer.size());
        }
    }
}

// One message waiting to be written, as the write queue holds it.
struct Waiting {
    std::string head;
    std::string_view body;
};

// The bytes a batch writes, piece after piece.
std::string bytesOf(FrameBatch const& batch) {
    std::string out;
    for (auto const& buffer : batch.buffers())
        out.append(static_cast<char const*>(buffer.data()), buffer.size());
    return out;
}

// A connection of the flush queue's tests: it counts its flushes, and may do on a flush what
// a session does then (queue for another, or flush again, as ending one does).
class FlushCounter final : public Recipient {
public:
    int flushes = 0;
    std::function<void()> onFlush;

    void flush() override {
        ++flushes;
        if (onFlush) std::exchange(onFlush, nullptr)();
    }
    bool open() const noexcept override { return true; }
    bool refusesDelivery() const noexcept override { return false; }
    bool deliver(Outgoing) override { return true; }
    void end(std::string const&) override {}
    void cut(std::uint16_t, std::string const&, std::string const&) override {}
    void reset(std::string const&) override {}
    void setFaults(FaultSet) override {}
    std::size_t inFlight() const noexcept override { return 0; }
};

TEST(LocalClientFlushQueue, FlushesEachOnceThoseThatJoinDuringItTooAndNeverWithinItself) {
    FlushQueue queue;
    auto const a = std::make_shared<FlushCounter>();
    auto const b = std::make_shared<FlushCounter>();
    auto const c = std::make_shared<FlushCounter>();
    // a's flush queues c and flushes again (a connection that ends during a flush does).
    a->onFlush = [&] {
        queue.later(c);
        queue.flush();
    };
    queue.later(a);
    queue.later(b);
    queue.flush();
    EXPECT_EQ(a->flushes, 1);
    EXPECT_EQ(b->flushes, 1);
    EXPECT_EQ(c->flushes, 1) << "one that joined during the flush waits for no other";
    queue.flush();
    EXPECT_EQ(a->flushes + b->flushes + c->flushes, 3) << "nothing waits: nothing is flushed";
    queue.later(b);
    queue.flush();
    EXPECT_EQ(b->flushes, 2);
}

TEST(LocalClientFrameBatch, HeadersTakeTheShortestLengthForm) {
    struct Case {
        std::uint64_t payload;
        std::string header;
    };
    for (auto const& [payload, expected] :
         {Case{0, "\x82\x00"s}, Case{125, "\x82\x7d"s}, Case{126, "\x82\x7e\x00\x7e"s},
          Case{65535, "\x82\x7e\xff\xff"s},
          Case{65536, "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
          Case{std::uint64_t{1} << 40, "\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00"s}})
        EXPECT_EQ(binaryFrameHeader(payload).view(), expected) << payload;
}

// The frames of the waiting messages in their order, as many as fit the bound; a message
// larger than the bound goes alone; long bodies are written from where they lie.
TEST(LocalClientFrameBatch, TakesWholeFramesInOrderWithinTheBound) {
    std::string const small(100, 's');
    std::string const large(5000, 'L');
    std::vector<Waiting> const waiting{{"h1", small}, {"h2", large}, {"", "x"}, {"h4", small}};
    auto const frame = [](Waiting const& w) {
        return std::string(binaryFrameHeader(w.head.size() + w.body.size()).view()) + w.head +
               std::string(w.body);
    };
    std::string all;
    for (auto const& w : waiting)
        all += frame(w);

    FrameBatch batch;
    EXPECT_EQ(batch.build(waiting.begin(), waiting.end()), 4U);
    EXPECT_EQ(bytesOf(batch), all);
    EXPECT_EQ(batch.bytes(), all.size());
    ASSERT_EQ(batch.buffers().size(), 3U) << "staged, the large body, staged";
    EXPECT_EQ(batch.buffers()[1].data(), large.data()) << "a long body is not copied";

    // A bound that the first two frames pass: the first alone, then the second alone (larger
    // than the bound), then the rest together.
    std::size_t const bound = 1000;
    std::vector<std::size_t> taken;
    std::string written;
    for (auto first = waiting.begin(); first != waiting.end();) {
        auto const n = batch.build(first, waiting.end(), bound);
        ASSERT_GT(n, 0U);
        taken.push_back(n);
        written += bytesOf(batch);
        first += static_cast<std::ptrdiff_t>(n);
    }
    EXPECT_EQ(taken, (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(written, all) << "batches in order make the same bytes";

    std::vector<Waiting> const none;
    EXPECT_EQ(batch.build(none.begin(), none.end()), 0U);
    EXPECT_TRUE(batch.buffers().empty());
}

// However many messages wait, one batch stays within the pieces one system call takes.
TEST(LocalClientFrameBatch, StaysWithinThePiecesOfOneCall) {
    std::string const body(frameBatchCopyBelow + 1, 'b');
    std::vector<Waiting> const waiting(200, Waiting{"h", body});
    FrameBatch batch;
    auto const n = batch.build(waiting.begin(), waiting.end(), std::size_t{1} << 30);
    EXPECT_EQ(n, frameBatchPieces / 2);
    EXPECT_LE(batch.buffers().size(), frameBatchPieces);
}

// The read-ahead socket over a loopback connection of this process.
class ReadAheadSocketTest : public ::testing::Test, protected ReadAheadSocket::Watcher {
protected:
    ReadAheadSocketTest() {
        net::ip::tcp::acceptor acceptor(ioc_, {net::ip::address_v4::loopback(), 0});
        client_.connect(acceptor.local_endpoint());
        socket_.emplace(acceptor.accept());
        socket_->watch(this, &budget_, Pace(30s, 0), Uptake(30s, 0));
    }

    // Sends from the client and reads up to `size` bytes; nullopt when no read completes.
    std::optional<std::size_t> read(std::size_t size, std::chrono::milliseconds limit = 1s) {
        std::optional<std::size_t> got;
        socket_->async_read_some(net::buffer(into_.data(), size),
                                 [&](boost::system::error_code ec, std::size_t n) {
                                     got = n;
                                     error_ = ec;
                                 });
        ioc_.restart();
        ioc_.run_for(limit);
        return got;
    }

    void readStarted() override { ++started_; }
    void readRefused() override { ++refused_; }
    void writeStarted() override { ++writesStarted_; }
    void writesDone() override { ++writesDone_; }
    void readPauses() override {}
    bool peerFinished() override { return false; }

    net::io_context ioc_;
    net::ip::tcp::socket client_{ioc_};
    std::optional<ReadAheadSocket> socket_;
    Budget budget_{std::uint64_t{1} << 30};
    std::array<char, 64> into_{};
    boost::system::error_code error_;
    int started_ = 0;
    int refused_ = 0;
    int writesStarted_ = 0;
    int writesDone_ = 0;
};

TEST_F(ReadAheadSocketTest, KeepsABufferOnlyWhileBytesFlow) {
    net::write(client_, net::buffer("0123456789", 10));
    EXPECT_EQ(read(4), 4U);
    EXPECT_EQ(socket_->bufferedCapacity(), ReadAheadSocket::chunkSize); // the reader goes on
    socket_->settle(); // it does not: only the unread bytes are kept, and counted
    EXPECT_EQ(socket_->bufferedCapacity(), 6U);
    EXPECT_EQ(budget_.held, 6U);
    EXPECT_EQ(read(64), 6U);
    EXPECT_EQ(std::string(into_.data(), 6), "456789");
    EXPECT_EQ(socket_->bufferedCapacity(), 0U);
    EXPECT_EQ(budget_.held, 0U);
}

TEST_F(ReadAheadSocketTest, HoldsBackAHeaderOverTheLimitUntilClosed) {
    socket_->scanFrames(100);
    std::string const bytes = header(binary, 101) + "abc";
    net::write(client_, net::buffer(bytes));
    EXPECT_EQ(read(64), header(binary, 101).size() - 1) << "all but the header's last byte";
    EXPECT_EQ(started_, 1);
    EXPECT_EQ(refused_, 1);
    EXPECT_EQ(socket_->frames().verdict(), Verdict::overLimit);
    bool done = false;
    socket_->async_read_some(net::buffer(into_), [&](boost::system::error_code ec, std::size_t) {
        done = true;
        error_ = ec;
    });
    ioc_.restart();
    ioc_.run_for(200ms);
    EXPECT_FALSE(done) << "a held read completed";
    socket_->close();
    ioc_.restart();
    ioc_.run_for(1s);
    EXPECT_TRUE(done);
    EXPECT_EQ(error_, net::error::operation_aborted);
}

// A message written in many pieces to a client that reads it slowly is one stretch of
// writing, from its first piece to its last, so its pace is judged over all of it.
TEST_F(ReadAheadSocketTest, AWriteInManyPiecesIsOneStretch) {
    std::string const message(std::size_t{16} << 20, 'w');
    bool written = false;
    net::async_write(*socket_, net::buffer(message),
                     [&](boost::system::error_code, std::size_t) { written = true; });
    ioc_.run_for(100ms);
    EXPECT_TRUE(socket_->writePending()) << "the client's buffers took 16 MiB";
    std::vector<char> chunk(1 << 20);
    client_.non_blocking(true);
    while (!written) {
        boost::system::error_code ec;
        client_.read_some(net::buffer(chunk), ec);
        ioc_.restart();
        ioc_.run_for(1ms);
    }
    EXPECT_FALSE(socket_->writePending());
    EXPECT_EQ(writesStarted_, 1);
    EXPECT_EQ(writesDone_, 1);
}

// A write of the WebSocket layer's (a pong) asked while the connection's frames are under way
// waits for their end: on the wire it follows them whole, never inside them.
TEST_F(ReadAheadSocketTest, AnotherWriteWaitsForTheFramesUnderWay) {
    std::string const frames(std::size_t{16} << 20, 'f');
    std::string const pong = "\x8a\x00"s;
    EXPECT_TRUE(socket_->framesMayStart());
    bool framesDone = false, pongDone = false;
    std::array<net::const_buffer, 1> const pieces{net::buffer(frames)};
    socket_->asyncWriteFrames(pieces, [&](boost::system::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, frames.size());
        EXPECT_FALSE(pongDone);
        framesDone = true;
    });
    ioc_.run_for(100ms);
    ASSERT_FALSE(framesDone) << "the client's buffers took 16 MiB";
    net::async_write(*socket_, net::buffer(pong), [&](boost::system::error_code ec, std::size_t) {
        EXPECT_FALSE(ec);
        pongDone = true;
    });
    EXPECT_FALSE(socket_->framesMayStart());
    std::string received;
    std::vector<char> chunk(1 << 20);
    client_.non_blocking(true);
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (received.size() < frames.size() + pong.size() &&
           std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        auto const n = client_.read_some(net::buffer(chunk), ec);
        received.append(chunk.data(), ec ? 0 : n);
        ioc_.restart();
        ioc_.run_for(1ms);
    }
    ioc_.restart();
    ioc_.run_for(10ms);
    EXPECT_TRUE(framesDone);
    EXPECT_TRUE(pongDone);
    ASSERT_EQ(received.size(), frames.size() + pong.size());
    EXPECT_EQ(received.substr(0, frames.size()), frames);
    EXPECT_EQ(received.substr(frames.size()), pong);
    EXPECT_TRUE(socket_->framesMayStart());
}

// What the peer's program has read, from what the lookup of its socket found: the lookup's
// figure while it finds the socket; nothing from a lookup that failed this time (a resource ran
// short), after which the next one is believed again; and, once a lookup found no such socket
// on this host, the send queue's figure for good.
TEST_F(ReadAheadSocketTest, AFailedLookupIsAskedAgainNoSuchSocketIsForGood) {
    using Kind = PeerRead::Kind;
    ASSERT_TRUE(socket_->peerEnds());
    EXPECT_EQ(socket_->taken({Kind::read, 5}), 5U);
    EXPECT_EQ(socket_->taken({Kind::unknown, 0}), std::nullopt);
    EXPECT_TRUE(socket_->peerEnds()) << "one failure is not for ever";
    EXPECT_EQ(socket_->taken({Kind::read, 7}), 7U);
    EXPECT_EQ(socket_->taken({Kind::absent, 0}), 0U) << "nothing written: the send queue says 0";
    EXPECT_FALSE(socket_->peerEnds());
    EXPECT_EQ(socket_->taken({Kind::read, 9}), 0U);
}

// The lookup of peers' sockets: each connection is matched by its four-tuple, exactly as seen
// from the other side, in one send for all of them (up to 64); a socket that only shares a port (a
// listening one on all addresses, as a peer in another network namespace whose source port
// equals it would find) is no match; a lookup that cannot be made this time says so, and the
// next one is made.
class PeerReadsTest : public ::testing::Test {
protected:
    struct Pair {
        net::ip::tcp::socket client;
        net::ip::tcp::socket server;
    };

    Pair connect() {
        net::ip::tcp::socket client(ioc_);
        client.connect(acceptor_.local_endpoint());
        auto server = acceptor_.accept();
        return {std::move(client), std::move(server)};
    }

    // The connection as the server's end sees it.
    static ConnectionEnds endsOf(net::ip::tcp::socket const& server) {
        ConnectionEnds ends;
        auto const local = server.local_endpoint().address().to_v4().to_bytes();
        auto const peer = server.remote_endpoint().address().to_v4().to_bytes();
        std::copy(local.begin(), local.end(), ends.local.begin());
        std::copy(peer.begin(), peer.end(), ends.peer.begin());
        ends.localPort = server.local_endpoint().port();
        ends.peerPort = server.remote_endpoint().port();
        return ends;
    }

    net::io_context ioc_;
    net::ip::tcp::acceptor acceptor_{ioc_, {net::ip::address_v4::loopback(), 0}};
    PeerReads peers_;
};

TEST_F(PeerReadsTest, MatchesOnlyTheFourTupleSeenFromTheOtherSide) {
    std::vector<Pair> pairs;
    std::vector<ConnectionEnds> ends;
    for (std::size_t i = 0; i < 20; ++i) {
        pairs.push_back(connect());
        ends.push_back(endsOf(pairs.back().server));
        // Written by the server's end; the client's program reads i bytes of it.
        net::write(pairs.back().server, net::buffer(std::string(100, 'x')));
        std::vector<char> into(i);
        if (i > 0) net::read(pairs.back().client, net::buffer(into));
    }
    // A listening socket on all addresses whose port is a peer's port, and no such peer.
    net::ip::tcp::acceptor wildcard(ioc_, {net::ip::address_v4::any(), 0});
    ConnectionEnds elsewhere = ends.front();
    elsewhere.peerPort = wildcard.local_endpoint().port();
    ends.push_back(elsewhere);
    // The client's end itself: its peer is the server's end, which read nothing (a socket of
    // the pair, but not the one whose four-tuple this is seen from the other side).
    ConnectionEnds reversed = ends.front();
    std::swap(reversed.local, reversed.peer);
    std::swap(reversed.localPort, reversed.peerPort);
    ends.push_back(reversed);

    std::vector<PeerRead> found(ends.size());
    auto const before = peers_.sends();
    peers_.lookUp(ends, found);
    EXPECT_EQ(peers_.sends() - before, 1U) << "one send answers them all";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(found[i].kind, PeerRead::Kind::read) << i;
        EXPECT_EQ(found[i].bytes, i) << i;
    }
    EXPECT_EQ(found[pairs.size()].kind, PeerRead::Kind::absent) << "the listening socket";
    EXPECT_EQ(found[pairs.size() + 1].kind, PeerRead::Kind::read);
    EXPECT_EQ(found[pairs.size() + 1].bytes, 0U);
}

TEST_F(PeerReadsTest, ALookupThatCannotBeMadeNowIsMadeNextTime) {
    auto pair = connect();
    std::vector<ConnectionEnds> const ends{endsOf(pair.server)};
    std::vector<PeerRead> found(1);
    // No descriptor left for the lookup's socket.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        filler.push_back(fd);
    peers_.lookUp(ends, found);
    for (int const fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(found[0].kind, PeerRead::Kind::unknown);
    peers_.lookUp(ends, found);
    EXPECT_EQ(found[0].kind, PeerRead::Kind::read);
    EXPECT_EQ(found[0].bytes, 0U);
}

} // namespace
