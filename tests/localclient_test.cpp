// localclient: its codec, its options, and the server driven over real WebSocket connections on
// the loopback host (an ephemeral port per test).
#include "localclient/codec.hpp"
#include "localclient/connection_name.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/options.hpp"
#include "localclient/server.hpp"

#include "binary/protocol.hpp"
#include "tests/support/fixtures.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::string_literals;
using namespace std::string_view_literals;
using namespace localclient;
using testing_support::errorResponse;
using testing_support::lengthField;
using testing_support::patterned;
using testing_support::receivedMessage;
using testing_support::replyRequest;
using testing_support::selfAddressResponse;
using testing_support::sendRequest;
using testing_support::testAddress;

// ---------------------------------------------------------------------------------------------
// Codec

TEST(LocalClientCodec, DecodesWellFormedRequests) {
    EXPECT_TRUE(std::holds_alternative<SelfAddressRequest>(decodeRequest("\x02")));

    // The request stays in a named string that outlives the decoded result, so the checks hold
    // whether the result copies its input or refers to it. Later cases do the same.
    auto const sendBytes = sendRequest(testAddress, "abc", '\x01');
    auto send = decodeRequest(sendBytes);
    ASSERT_TRUE(std::holds_alternative<SendRequest>(send));
    EXPECT_TRUE(std::get<SendRequest>(send).withReplySurb);
    EXPECT_EQ(std::get<SendRequest>(send).recipient, testAddress);
    EXPECT_EQ(std::get<SendRequest>(send).message, "abc");

    // An empty message is a well-formed request: the length field is there and says zero. Flag 0
    // must come out as no reply SURB.
    auto const emptyBytes = sendRequest(testAddress, "", '\x00');
    auto empty = decodeRequest(emptyBytes);
    ASSERT_TRUE(std::holds_alternative<SendRequest>(empty));
    EXPECT_FALSE(std::get<SendRequest>(empty).withReplySurb);
    EXPECT_EQ(std::get<SendRequest>(empty).message, "");

    auto const replyBytes = replyRequest("xyz", "hi");
    auto reply = decodeRequest(replyBytes);
    ASSERT_TRUE(std::holds_alternative<ReplyRequest>(reply));
    EXPECT_EQ(std::get<ReplyRequest>(reply).replySurb, "xyz");
    EXPECT_EQ(std::get<ReplyRequest>(reply).message, "hi");

    auto const emptyBothBytes = replyRequest("", "");
    auto emptyBoth = decodeRequest(emptyBothBytes);
    ASSERT_TRUE(std::holds_alternative<ReplyRequest>(emptyBoth));
    EXPECT_EQ(std::get<ReplyRequest>(emptyBoth).replySurb, "");
}

// One row of the malformed table. The name goes into failure messages, since two rows may expect
// the same text.
struct BadRequest {
    char const* name;
    // A std::string, because requests contain zero bytes. A plain literal converts only up to its
    // first zero byte, while the s suffix keeps what follows it.
    std::string bytes;
    std::string_view text;
};

// Malformed requests, each with the error text it gets. The server test below sends the same
// table over a connection.
std::vector<BadRequest> const malformedRequests = {
    {"empty", "", emptyRequestText},
    {"unknown tag 3", "\x03", unknownTagText},
    {"unknown tag 255", "\xff\x00\x00", unknownTagText},
    {"self-address with trailing byte", "\x02\x00"s, malformedSelfAddressText},
    {"send: tag only", "\x00"s, truncatedSendText},
    {"send: cut inside the recipient", "\x00\x01"s + testAddress.substr(0, 50), truncatedSendText},
    {"send: cut inside the length", "\x00\x01"s + testAddress + "\x00\x00"s, truncatedSendText},
    {"send: flag 2", sendRequest(testAddress, "abc", '\x02'), invalidFlagText},
    {"send: flag 255", sendRequest(testAddress, "abc", '\xff'), invalidFlagText},
    {"send: message shorter than announced", sendRequest(testAddress, "abc", '\x01').substr(0, 108),
     truncatedSendText},
    {"send: trailing byte", sendRequest(testAddress, "abc", '\x01') + "!", trailingSendText},
    {"send: huge announced length",
     "\x00\x01"s + testAddress + "\xff\xff\xff\xff\xff\xff\xff\xff" + "abc", truncatedSendText},
    {"reply: tag only", "\x01", truncatedReplyText},
    {"reply: cut inside the SURB length", "\x01\x00\x00\x00"s, truncatedReplyText},
    {"reply: SURB past the end", "\x01"s + lengthField(10) + "abc", truncatedReplyText},
    {"reply: SURB length wraps", "\x01\xff\xff\xff\xff\xff\xff\xff\xf8"s + "abcdefghijklmnopq",
     truncatedReplyText},
    {"reply: no message length", "\x01"s + lengthField(3) + "xyz" + "\x00\x00"s,
     truncatedReplyText},
    {"reply: message shorter than announced", replyRequest("xyz", "hi").substr(0, 20),
     truncatedReplyText},
    {"reply: trailing byte", replyRequest("xyz", "hi") + "!", trailingReplyText},
};

// The cut points follow from the layout. A send request has 1 tag, 1 flag, 96 recipient and 8
// length bytes before its message, so "abc" makes 109 and a cut at 108 loses the last message
// byte. The reply "xyz", "hi" has 1 + 8 + 3 + 8 = 20 bytes before its message, so a cut at 20
// leaves none of it. The wrapping SURB length is 2^64 - 8: added to the 9 bytes before the SURB it
// gives 1 in 64 bits, so comparing that sum with the size would accept it.
TEST(LocalClientCodec, RejectsMalformedRequests) {
    for (auto const& c : malformedRequests) {
        auto result = decodeRequest(c.bytes);
        ASSERT_TRUE(std::holds_alternative<DecodeError>(result)) << c.name;
        EXPECT_EQ(std::get<DecodeError>(result).text, c.text) << c.name;
    }
}

TEST(LocalClientCodec, EncodesResponses) {
    EXPECT_EQ(encodeSelfAddressResponse(testAddress), "\x02"s + testAddress);
    EXPECT_EQ(encodeErrorResponse("oops"), "\x00oops"s);
    // Without a SURB the flag is 0 and the message length follows at once, with no SURB length in
    // between.
    EXPECT_EQ(encodeReceived("abc", std::nullopt), "\x01\x00"s + lengthField(3) + "abc");
    EXPECT_EQ(encodeReceived("abc", "xy"sv),
              "\x01\x01"s + lengthField(2) + "xy" + lengthField(3) + "abc");
    // An empty SURB is not the same as none: the flag stays 1 and a SURB length of zero is
    // written.
    EXPECT_EQ(encodeReceived("", ""sv), "\x01\x01"s + lengthField(0) + lengthField(0));
    // The head ends with the message length and carries no message bytes. Here it announces 5, and
    // whoever sends it must let exactly that many follow.
    EXPECT_EQ(encodeReceivedHead("xy"sv, 5), "\x01\x01"s + lengthField(2) + "xy" + lengthField(5));

    // What the client's decoder makes of them.
    auto withSurb = encodeReceived("abc", "xy"sv);
    auto parsed = protocol::parseReceived(withSurb);
    EXPECT_EQ(parsed.message, "abc");
    EXPECT_EQ(parsed.replySURB, std::optional<std::string_view>("xy"));
    auto self = encodeSelfAddressResponse(testAddress);
    EXPECT_EQ(protocol::parseSelfAddressResponse(self), testAddress);
}

// What a message buffer counts against the budget follows what it holds: a small block
// whole, a large one by the bytes that arrived (and the stretch faulted in just ahead of them),
// through growth and moves, and nothing once it is gone.
TEST(LocalClientBudget, MessageBuffersCountWhatTheyHold) {
    // 2^40 bytes, far above the few MiB these buffers hold, so the test looks at the counting
    // alone.
    Budget budget{std::uint64_t{1} << 40};
    // Fills in steps of at most 64 KiB, so a large buffer has to grow many times with content
    // already in it. The last step asks only for the remainder, so the size ends at exactly the
    // requested number of bytes.
    auto fill = [](MessageBuffer& buffer, std::size_t bytes) {
        while (buffer.size() < bytes) {
            auto const room =
                buffer.prepare(std::min<std::size_t>(64 << 10, bytes - buffer.size()));
            std::memset(room.data(), 'x', room.size());
            buffer.commit(room.size());
        }
    };
    {
        MessageBuffer small(&budget);
        fill(small, 100);
        EXPECT_EQ(budget.held, small.capacity()) << "a small block counts whole";
        MessageBuffer large(&budget);
        fill(large, 3 << 20);
        // The small buffer is still alive, so its share is subtracted to leave what the large one
        // counts. For 3 MiB of content that may be 3,145,728 to 3,670,016 bytes, the upper end
        // allowing 512 KiB for memory touched ahead of the data.
        auto const largeHeld = budget.held - small.capacity();
        EXPECT_GE(largeHeld, 3U << 20);
        EXPECT_LE(largeHeld, (3U << 20) + (512U << 10)) << "not its whole capacity";

        // A fresh buffer moved over the large one takes its place, and the large one's count
        // goes with it; a move carries the count along.
        large = MessageBuffer(&budget);
        EXPECT_EQ(budget.held, small.capacity());
        fill(large, 2 << 20);
        auto const refilled = budget.held - small.capacity();
        EXPECT_LE(refilled, (2U << 20) + (512U << 10));
        // The total must stay as it was. A move that counted the block again, or dropped its
        // count, would show here.
        MessageBuffer moved(std::move(large));
        EXPECT_EQ(budget.held - small.capacity(), refilled);
    }
    // Both buffers and the one moved to are gone with the scope. A remainder here would be a count
    // that was never given back, and it would add up over a long run.
    EXPECT_EQ(budget.held, 0U);
}

TEST(LocalClientCodec, HexHelpers) {
    std::string hex;
    // Each call gets a single byte, so it yields two digits with no space and no trailing dots.
    // The 96 calls join into the 192 digits that parseHexAddress accepts.
    for (unsigned char c : testAddress)
        hex += hexPrefix(std::string(1, static_cast<char>(c)), 1);
    EXPECT_EQ(parseHexAddress(hex), testAddress);
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parseHexAddress(hex), testAddress);
    // Length is checked in both directions: 191 digits are too few and 194 too many. The third
    // case has the right length, 191 + 1, and fails only because of its last character.
    EXPECT_EQ(parseHexAddress(hex.substr(1)), std::nullopt);
    EXPECT_EQ(parseHexAddress(hex + "00"), std::nullopt);
    EXPECT_EQ(parseHexAddress(std::string(191, '0') + "g"), std::nullopt);

    EXPECT_EQ(hexPrefix(""), "");
    // Three bytes are shown whole, while "hello" with its five is cut after the default of four
    // and marked with dots.
    EXPECT_EQ(hexPrefix("\x68\x0a\xff"), "68 0a ff");
    EXPECT_EQ(hexPrefix("hello"), "68 65 6c 6c ...");
}

TEST(LocalClientOptions, ParsesArguments) {
    auto parse = [](std::vector<std::string_view> args) { return parseArguments(args); };
    auto defaults = parse({});
    ASSERT_TRUE(std::holds_alternative<Options>(defaults));
    EXPECT_EQ(std::get<Options>(defaults).port, 1977);
    EXPECT_EQ(std::get<Options>(defaults).host, "127.0.0.1");
    EXPECT_FALSE(std::get<Options>(defaults).address);
    // The 106 is what a send request carries besides its message: 1 tag, 1 flag, 96 recipient and
    // 8 length bytes. With it a message of a full 1 GiB fits the default limit.
    EXPECT_GE(std::get<Options>(defaults).maxMessage, (std::uint64_t{1} << 30) + 106);

    std::string hex(192, 'a');
    auto all = parse({"--port", "0", "--host", "::1", "--delay", "250", "--trace", "--max-message",
                      "4096", "--address-hex", hex});
    ASSERT_TRUE(std::holds_alternative<Options>(all));
    auto const& o = std::get<Options>(all);
    // Port 0 is a valid choice and asks the system for a free port. The server tests rely on it.
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.host, "::1");
    EXPECT_EQ(o.delay, std::chrono::milliseconds(250));
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.maxMessage, 4096U);
    EXPECT_EQ(o.address, std::string(96, '\xaa'));

    // Limits, each in both spellings, byte counts with their suffixes.
    auto limits =
        parse({"--max-memory=64M", "--max-connections", "10", "--max-surbs=3", "--write-timeout",
               "2", "--handshake-timeout=5", "--port=1978", "--max-message=1G", "--read-timeout=7",
               "--min-rate=1K", "--max-queue", "256K"});
    ASSERT_TRUE(std::holds_alternative<Options>(limits));
    auto const& l = std::get<Options>(limits);
    // Suffixes are powers of 1024: 64M is 64 * 1,048,576 = 67,108,864 bytes, and 1K below is 1024,
    // not 1000.
    EXPECT_EQ(l.maxMemory, 64U << 20);
    EXPECT_EQ(l.maxConnections, 10U);
    EXPECT_EQ(l.maxSurbs, 3U);
    EXPECT_EQ(l.maxQueue, 256U << 10);
    EXPECT_EQ(std::get<Options>(defaults).maxQueue, 4U << 20);
    EXPECT_TRUE(std::holds_alternative<UsageError>(parse({"--max-queue", "0"})));
    EXPECT_EQ(l.writeTimeout, std::chrono::seconds(2));
    EXPECT_EQ(l.readTimeout, std::chrono::seconds(7));
    EXPECT_EQ(l.minRate, 1024U);
    EXPECT_EQ(std::get<Options>(defaults).minRate, 500U);
    // Zero is accepted here and switches the minimum off, unlike for --max-queue above, where zero
    // is a usage error.
    EXPECT_EQ(std::get<Options>(parse({"--min-rate", "0"})).minRate, 0U) << "no minimum";
    EXPECT_EQ(l.handshakeTimeout, std::chrono::seconds(5));
    EXPECT_EQ(l.port, 1978);
    EXPECT_EQ(l.maxMessage, 1U << 30);

    // The caps of a day, reached.
    auto caps = parse({"--delay=86400000", "--write-timeout=86400", "--read-timeout=86400",
                       "--handshake-timeout=86400"});
    ASSERT_TRUE(std::holds_alternative<Options>(caps));
    auto const& c = std::get<Options>(caps);
    // 86,400,000 ms and 86,400 s are both exactly 24 hours. The list of bad arguments below has
    // each of these options one unit higher, so the two together fix the cap as inclusive.
    EXPECT_EQ(c.delay, std::chrono::hours(24));
    EXPECT_EQ(c.writeTimeout, std::chrono::hours(24));
    EXPECT_EQ(c.readTimeout, std::chrono::hours(24));
    EXPECT_EQ(c.handshakeTimeout, std::chrono::hours(24));

    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
    // A request for the version wins over ordinary options given before it.
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--port", "0", "--version"})));
    // Each row must be refused as a whole. 99999999999G is about 1.07 * 10^20 bytes, beyond the
    // 2^64 of a 64-bit count, so the multiplication by the suffix has to be checked as well as the
    // digits. --trace is a plain switch and takes no value. Failure messages show only the option,
    // bad[0].
    for (auto const& bad : std::vector<std::vector<std::string_view>>{
             {"--port"},
             {"--port", "65536"},
             {"--port", "-1"},
             {"--port", "12x"},
             {"--port="},
             {"--delay", "soon"},
             {"--delay", "86400001"},
             {"--max-message", "0"},
             {"--max-memory", "16E"},
             {"--max-memory", "99999999999G"},
             {"--max-connections", "0"},
             {"--write-timeout", "0"},
             {"--write-timeout", "86401"},
             {"--read-timeout", "86401"},
             {"--handshake-timeout", "86401"},
             {"--min-rate", "fast"},
             {"--address-hex", "abcd"},
             {"--trace=yes"},
             {"--verbose"},
         })
        EXPECT_TRUE(std::holds_alternative<UsageError>(parse(bad))) << bad[0];
}

// The addresses that need no warning when listened on: the loopback ones, and only those.
TEST(LocalClientOptions, LoopbackAddresses) {
    for (auto const* address : {"127.0.0.1", "127.0.0.0", "127.1.2.3", "127.255.255.255", "::1",
                                "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::ffff:127.9.8.7"})
        EXPECT_TRUE(isLoopbackAddress(address)) << address;
    for (auto const* address :
         {"0.0.0.0", "::", "126.255.255.255", "128.0.0.1", "10.0.0.1", "192.168.1.5", "::2",
          "::127.0.0.1", "::ffff:0.0.0.0", "::ffff:10.0.0.1", "fe80::1", "fe80::1%lo", "localhost",
          "", "127.0.0.1 "})
        EXPECT_FALSE(isLoopbackAddress(address)) << address;
}

// ---------------------------------------------------------------------------------------------
// The server

constexpr auto waitLimit = std::chrono::seconds(10);

// A WebSocket client whose every operation gives up after waitLimit.
class Client {
public:
    // Connects and completes the WebSocket handshake before returning. Either step throws on
    // failure, so a Client that exists has been connected.
    explicit Client(std::uint16_t port) : ws_(ioc_) {
        auto& socket = beast::get_lowest_layer(ws_);
        check(run([&](auto handler) {
            socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), handler);
        }));
        check(run([&](auto handler) { ws_.async_handshake("127.0.0.1", "/", handler); }));
        // Beast sends text messages unless told otherwise, and these requests are raw bytes that
        // need not be valid UTF-8.
        ws_.binary(true);
    }

    // Frames of 4096 bytes, like binarysend's.
    void fragmentLikeBinarysend() {
        // With automatic fragmenting Beast sizes frames by the write buffer, so a message of 5 MiB
        // goes out in at least 1280 of them.
        ws_.auto_fragment(true);
        ws_.write_buffer_bytes(4096);
    }

    void send(std::string_view bytes) {
        check(run([&](auto handler) {
            ws_.async_write(net::buffer(bytes.data(), bytes.size()), handler);
        }));
    }

    // Hands the error back instead of throwing, for tests that expect the server to end the
    // connection. A timeout still throws from run, so an error returned here means the connection
    // itself failed, not that nothing came.
    std::pair<error_code, std::string> tryReceive() {
        beast::flat_buffer buffer;
        auto ec = run([&](auto handler) { ws_.async_read(buffer, handler); });
        return {ec, beast::buffers_to_string(buffer.data())};
    }

    std::string receive() {
        auto [ec, message] = tryReceive();
        check(ec);
        return message;
    }

    std::string request(std::string_view bytes) {
        send(bytes);
        return receive();
    }

    websocket::stream<beast::tcp_stream>& stream() { return ws_; }

private:
    // Makes one asynchronous operation look synchronous: start launches it with a handler that
    // stores the error code, and the context then runs until the operation is done or the time is
    // up. The handler ignores further arguments, so the same code serves connects, which pass only
    // an error, and reads and writes, which add a byte count.
    template <class Start> error_code run(Start start) {
        std::optional<error_code> result;
        start([&result](error_code ec, auto&&...) { result = ec; });
        // A context that ran out of work stays stopped, and run_for would return at once. Without
        // the restart the second operation of a client would look like a timeout.
        ioc_.restart();
        ioc_.run_for(waitLimit);
        if (!result) {
            // Closing the socket makes the pending operation finish with an error, and the second
            // run lets its handler be called now. The handler refers to result, and a read to the
            // caller's buffer. Both are about to leave scope when the exception is thrown.
            beast::get_lowest_layer(ws_).close();
            ioc_.restart();
            ioc_.run_for(std::chrono::seconds(1));
            throw std::runtime_error("timed out waiting for the server");
        }
        return *result;
    }

    // Throws instead of using an assertion, because it is called from a constructor and from
    // functions that return values, where ASSERT macros do not compile. GoogleTest reports the
    // exception as a failure of the running test.
    static void check(error_code ec) {
        if (ec) throw std::runtime_error("client: " + ec.message());
    }

    // Must be declared before ws_, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
};

// Runs a server on a thread of its own while the test's thread plays the clients. Once start has
// returned, code that touches the server is posted to ioc_, so it runs on the server's thread and
// needs no lock.
class LocalClientServer : public ::testing::Test {
protected:
    // Takes the options by value, since host, port and address are overwritten whatever the test
    // passed. The port is read before the thread starts, while nothing else uses the server.
    void start(Options options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        options.address = testAddress;
        server_ = std::make_unique<Server>(ioc_, options, log_);
        port_ = server_->endpoint().port();
        thread_ = std::thread([this] { ioc_.run(); });
    }

    // May be called more than once: after the join the thread is no longer joinable, so the call
    // from TearDown does nothing if the test stopped the server itself. Stopping the context makes
    // run return even with operations still pending. Once the join is done the log can be read.
    void stop() {
        if (!thread_.joinable()) return;
        net::post(ioc_, [this] {
            server_->stop();
            ioc_.stop();
        });
        thread_.join();
    }

    // Needed even when a test fails halfway, because destroying a std::thread that is still
    // joinable terminates the whole process.
    void TearDown() override { stop(); }

    // A Client holds an io_context and can be neither copied nor moved. Returning the temporary
    // directly works because it is constructed in the caller's variable.
    Client connect() { return Client(port_); }

    // Waits until the server counts this many open connections.
    void waitForConnections(std::size_t count) {
        auto const deadline = std::chrono::steady_clock::now() + waitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The count is read by a task on the server's thread, and get() holds this round until
            // that task has set the value. The task uses open by reference, so the wait must not
            // be given a timeout.
            std::promise<std::size_t> open;
            net::post(ioc_, [&] { open.set_value(server_->connectionCount()); });
            if (open.get_future().get() == count) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // FAIL returns from this helper only. The calling test carries on and may report follow-up
        // failures.
        FAIL() << "the server never counted " << count << " connections";
    }

    // Checks more than that the connection is open: the very next message must be this answer, so
    // a stray or doubled message from an earlier step fails here too.
    void expectAlive(Client& client) { EXPECT_EQ(client.request("\x02"), selfAddressResponse()); }

    net::io_context ioc_{1};
    std::ostringstream log_; // read only after stop()
    // Declared after ioc_ and log_, which it was constructed with, so it is destroyed before them.
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The SURB of a received message with one, checked for shape.
std::string surbOf(std::string_view received, std::string_view message) {
    auto parsed = protocol::parseReceived(received);
    EXPECT_EQ(parsed.message, message);
    EXPECT_TRUE(parsed.replySURB);
    // EXPECT does not leave the function, so a missing SURB has to be caught before it is
    // dereferenced. The caller then gets an empty string.
    if (!parsed.replySURB) return {};
    EXPECT_GE(parsed.replySURB->size(), 16U);
    // Returns a copy, since the caller often passes a temporary message that is gone after the
    // call.
    return std::string(*parsed.replySURB);
}

TEST_F(LocalClientServer, AnswersSelfAddressOnEveryConnection) {
    start();
    auto a = connect();
    auto b = connect();
    expectAlive(a);
    expectAlive(b);
    expectAlive(a);
}

// Does not call start, which would set an address. Constructing the servers is enough, so their
// context is never run, and port 0 lets both listen at the same time.
TEST_F(LocalClientServer, RandomAddressWhenNoneGiven) {
    net::io_context ioc;
    std::ostringstream log;
    Options options;
    options.port = 0;
    Server first(ioc, options, log);
    Server second(ioc, options, log);
    EXPECT_EQ(first.address().size(), 96U);
    EXPECT_NE(first.address(), second.address());
}

TEST_F(LocalClientServer, RoundTripWithReplySurbReachesTheSurbHolder) {
    start();
    auto a = connect();
    auto b = connect();

    auto surb = surbOf(a.request(sendRequest(testAddress, "abc", '\x01')), "abc");
    auto second = surbOf(a.request(sendRequest(testAddress, "abc", '\x01')), "abc");
    // Two identical requests must still get different SURBs, as each one stands for a single
    // reply.
    EXPECT_NE(surb, second);

    // B answers through A's SURB: it arrives at A, and B's own next answer is its own.
    b.send(replyRequest(surb, "thanks"));
    EXPECT_EQ(a.receive(), receivedMessage("thanks"));
    expectAlive(b);

    // A SURB is good for one reply.
    EXPECT_EQ(b.request(replyRequest(surb, "again")), errorResponse(unknownSurbText));
    EXPECT_EQ(a.request(replyRequest(surb, "again")), errorResponse(unknownSurbText));

    // The holder can answer through its own SURB too.
    a.send(replyRequest(second, "me"));
    EXPECT_EQ(a.receive(), receivedMessage("me"));
}

TEST_F(LocalClientServer, SendWithoutSurbAndLargeOrEmptyMessages) {
    Options options;
    // Leaves room for the 5 MiB message below together with the fields around it, both in the send
    // request and in the reply that carries a SURB.
    options.maxMessage = 8 << 20;
    start(options);
    auto a = connect();
    EXPECT_EQ(a.request(sendRequest(testAddress, "abc", '\x00')), receivedMessage("abc"));
    EXPECT_EQ(a.request(sendRequest(testAddress, "", '\x00')), receivedMessage(""));
    auto emptySurb = surbOf(a.request(sendRequest(testAddress, "", '\x01')), "");
    EXPECT_EQ(a.request(replyRequest(emptySurb, "")), receivedMessage(""));

    std::string const big = patterned(5 << 20);
    a.fragmentLikeBinarysend();
    auto received = a.request(sendRequest(testAddress, big, '\x01'));
    auto surb = surbOf(received, big);
    a.send(replyRequest(surb, big));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MiB.
    EXPECT_TRUE(a.receive() == receivedMessage(big));
}

TEST_F(LocalClientServer, BadRequestsGetErrorResponsesAndTheConnectionStaysUp) {
    start();
    auto a = connect();
    auto b = connect();
    auto surb = surbOf(b.request(sendRequest(testAddress, "x", '\x01')), "x");

    auto cases = malformedRequests;
    std::string foreign = testAddress;
    // Flips one bit of the last of the 96 bytes, so the recipient is told apart only if the whole
    // address is compared.
    foreign[95] ^= 1;
    cases.push_back(
        {"foreign recipient", sendRequest(foreign, "abc", '\x01'), unknownRecipientText});
    cases.push_back({"unknown SURB", replyRequest(std::string(32, '\x07'), "hi"), unknownSurbText});
    cases.push_back({"empty SURB", replyRequest("", "hi"), unknownSurbText});
    // The SURB is 32 bytes long and half of it is sent. The lookup must need all of it, and the
    // failed try must not use up the real one, which the end of the test checks.
    cases.push_back(
        {"prefix of a real SURB", replyRequest(surb.substr(0, 16), "hi"), unknownSurbText});
    for (auto const& c : cases) {
        EXPECT_EQ(a.request(c.bytes), errorResponse(c.text)) << c.name;
        // Run after each bad request, so an error that closed the connection or was answered twice
        // is pinned to the case that caused it.
        expectAlive(a);
    }
    // None of it touched the real SURB.
    a.send(replyRequest(surb, "ok"));
    EXPECT_EQ(b.receive(), receivedMessage("ok"));
}

TEST_F(LocalClientServer, SurbsOfAClosedConnectionAreForgotten) {
    start();
    auto b = connect();
    std::string surb;
    {
        auto a = connect();
        surb = surbOf(a.request(sendRequest(testAddress, "x", '\x01')), "x");
        a.stream().close(websocket::close_code::normal);
    }
    // The client's close can return before the server has dropped the connection. Without waiting
    // until only b is counted, the reply could arrive while the SURB is still known.
    waitForConnections(1);
    EXPECT_EQ(b.request(replyRequest(surb, "late")), errorResponse(unknownSurbText));
    expectAlive(b);
}

TEST_F(LocalClientServer, SurvivesGarbageOversizedMessagesAndAbruptDisconnects) {
    Options options;
    options.maxMessage = 64 << 10;
    start(options);
    auto bystander = connect();

    net::io_context ioc;
    {
        // Not HTTP at all.
        tcp::socket raw(ioc);
        raw.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_));
        net::write(raw, net::buffer("\x16\x03\x01 garbage\r\n\r\n"s));
    }
    {
        // A frame header announcing 1000 masked bytes, then only a few, then gone.
        auto c = connect();
        auto& socket = beast::get_lowest_layer(c.stream()).socket();
        // 0x82 is a final binary frame. 0xfe is the mask bit plus 126, which says that a 16-bit
        // length follows, here 0x03e8 = 1000. Four bytes of mask key come next, and then just two
        // of the payload.
        net::write(socket, net::buffer("\x82\xfe\x03\xe8\x01\x02\x03\x04\x05\x06"s));
        socket.close();
    }
    {
        // An unmasked client frame breaks RFC 6455 section 5.1: the connection is failed.
        auto c = connect();
        auto& socket = beast::get_lowest_layer(c.stream()).socket();
        // Length 1 without the mask bit, and the payload is the tag of a self-address request. If
        // the server let the frame through, it would answer, and the read below would succeed.
        net::write(socket, net::buffer("\x82\x01\x02"s));
        EXPECT_TRUE(c.tryReceive().first);
    }
    {
        // Larger than the largest message: this connection is closed, nobody else's.
        auto c = connect();
        // 70 KiB of message against a limit of 64 KiB, so it is over the limit even without its
        // other fields.
        c.send(sendRequest(testAddress, std::string(70 << 10, 'x'), '\x01'));
        EXPECT_TRUE(c.tryReceive().first);
    }
    expectAlive(bystander);
    auto late = connect();
    expectAlive(late);
}

TEST_F(LocalClientServer, DelayedDeliveryDoesNotHoldUpOtherConnections) {
    Options options;
    options.delay = std::chrono::milliseconds(500);
    start(options);
    auto a = connect();
    auto b = connect();
    auto const started = std::chrono::steady_clock::now();
    a.send(sendRequest(testAddress, "abc", '\x00'));
    expectAlive(b); // answered while A's message is on its way
    EXPECT_EQ(a.receive(), receivedMessage("abc"));
    // The clock was started before the request was sent, so the full delay lies within the
    // measured time. There is no upper bound, which would depend on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// A request sent right behind one whose answer is delayed past --read-timeout waits for the
// server, not the other way round: its time starts when the server starts to read it.
TEST_F(LocalClientServer, ARequestBehindADelayedAnswerIsNotTimedOut) {
    Options options;
    // The delay of 1.5 s is longer than the read timeout of 1 s. If the second request's time ran
    // from its arrival, it would be over before the first answer left.
    options.delay = std::chrono::milliseconds(1500);
    options.readTimeout = std::chrono::seconds(1);
    start(options);
    auto a = connect();
    // Both in one write, so the server sees the second begin as it reads the first. A client
    // frame masked with a key of zeros carries its payload as it is.
    auto const frame = [](std::string const& payload) {
        std::string out = "\x82\xfe"s + static_cast<char>(payload.size() >> 8) +
                          static_cast<char>(payload.size() & 0xff) + std::string(4, '\0');
        return out + payload;
    };
    std::string const second(8000, 's');
    // Goes to the socket below the WebSocket layer, because two calls of send would make two
    // separate writes.
    net::write(beast::get_lowest_layer(a.stream()).socket(),
               net::buffer(frame(sendRequest(testAddress, std::string(200, 'f'), '\x00')) +
                           frame(sendRequest(testAddress, second, '\x00'))));
    EXPECT_EQ(a.receive(), "\x01\x00"s + lengthField(200) + std::string(200, 'f'));
    EXPECT_EQ(a.receive(), "\x01\x00"s + lengthField(second.size()) + second);
}

TEST_F(LocalClientServer, TraceShowsEachRequestAndResponseButNoWholeSurb) {
    Options options;
    options.trace = true;
    start(options);
    std::string surb;
    {
        auto a = connect();
        expectAlive(a);
        surb = surbOf(a.request(sendRequest(testAddress, "abc", '\x01')), "abc");
        EXPECT_EQ(a.request("\x07"), errorResponse(unknownTagText));
        a.stream().close(websocket::close_code::normal);
    }
    // The log is written on the server's thread, so the server is stopped and joined before the
    // text is read.
    stop();
    auto const log = log_.str();
    // Whole lines end in a newline, which also checks that nothing follows. The opening and
    // closing lines are matched only at their start, since the client's port differs from run to
    // run.
    for (auto const& line : {
             "[conn 1] open from 127.0.0.1:"s,
             "[conn 1] <- self-address request\n"s,
             "[conn 1] -> self-address response: address 96 bytes (a0 a1 a2 a3 ...)\n"s,
             "[conn 1] <- send request 1.1.1: recipient=own, surb=yes, "
             "message 3 bytes (61 62 63)\n"s,
             "[conn 1] -> received message 1.1.1: surb 32 bytes (" + hexPrefix(surb) +
                 "), message 3 bytes (61 62 63)\n",
             "[conn 1] <- malformed request: 1 byte (07)\n"s,
             "[conn 1] -> error response: \"unknown request tag\"\n"s,
             "[conn 1] closed"s,
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    EXPECT_EQ(log.find(hexPrefix(surb, 8)), std::string::npos) << log;
}

// A burst of requests that the server reads together is answered in batches: every answer
// whole and in the order of the requests, a ping in the middle of the burst answered between
// them, and each message still has its own trace line.
TEST_F(LocalClientServer, ABurstIsAnsweredInOrderWithAPingInTheMiddle) {
    Options options;
    options.trace = true;
    start(options);
    constexpr int count = 300;
    std::vector<std::string> messages;
    // Every seventh message has 3000 filler bytes and the others 40, so small and large answers
    // are mixed. The number in front tells them apart.
    for (int i = 0; i < count; ++i)
        messages.push_back("message " + std::to_string(i) +
                           std::string(i % 7 == 0 ? 3000 : 40, 'm'));
    {
        auto a = connect();
        bool pinged = false;
        // Beast calls this only while a read is in progress, so the pong is noticed during the
        // receive loop below and not when the ping is sent.
        a.stream().control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pinged = true;
        });
        // All 300 requests go out before the first answer is read, so answers can pile up on the
        // server. The ping follows request 150.
        for (int i = 0; i < count; ++i) {
            a.send(sendRequest(testAddress, messages[static_cast<std::size_t>(i)], '\x00'));
            if (i == count / 2) a.stream().ping({});
        }
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(protocol::parseReceived(a.receive()).message,
                      messages[static_cast<std::size_t>(i)])
                << i;
        EXPECT_TRUE(pinged);
        expectAlive(a);
        a.stream().close(websocket::close_code::normal);
    }
    stop();
    auto const log = log_.str();
    std::size_t at = 0;
    for (int i = 1; i <= count; ++i) {
        // Each search starts where the last line was found, so the lines must appear in order. The
        // colon keeps the search for message 1 from matching message 10.
        at = log.find("-> received message 1.1." + std::to_string(i) + ":", at);
        ASSERT_NE(at, std::string::npos) << "no trace line of message " << i << " after the last";
    }
}

// A client that reads nothing for a while: what waits for it passes many batches, and all of
// it comes once it reads, with no other traffic to set the writes going again.
TEST_F(LocalClientServer, AllThatWaitsForAClientThatStoppedReadingComesWhenItReads) {
    start();
    // 6000 answers of a little over 1 KiB make about 6 MiB, more than the default maxQueue of 4
    // MiB that start uses here. The number in front of each body makes a lost or swapped message
    // visible.
    constexpr int count = 6000;
    std::string const body(1024, 'w');
    auto a = connect();
    for (int i = 0; i < count; ++i)
        a.send(sendRequest(testAddress, std::to_string(i) + body, '\x00'));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(protocol::parseReceived(a.receive()).message, std::to_string(i) + body) << i;
    expectAlive(a);
}

// The name a client gives its connection in the opening's request target: the query's name
// parameter, as it stands; anything else is refused with its reason.
TEST(ConnectionName, IsTheQuerysNameParameterOfLettersDigitsDashesAndUnderscores) {
    using Named = std::optional<std::string>;
    // An empty optional means the target names no one, which is allowed and differs from a
    // refusal. Path, other parameters and anything after # are ignored. 32 characters is the
    // longest name accepted, and 33 is refused below.
    std::pair<std::string, Named> const named[] = {
        {"/", std::nullopt},           {"/chat", std::nullopt},
        {"/?", std::nullopt},          {"/?lang=en", std::nullopt},
        {"/?name=alice", "alice"},     {"/room/?lang=en&name=Bob_2-b&x", "Bob_2-b"},
        {"/?name=alice#top", "alice"}, {"/?name=" + std::string(32, 'z'), std::string(32, 'z')},
    };
    for (auto const& [target, name] : named) {
        auto const parsed = connectionName(target);
        ASSERT_TRUE(std::holds_alternative<Named>(parsed)) << target;
        EXPECT_EQ(std::get<Named>(parsed), name) << target;
    }
    // Escapes are not decoded, so "no%20spaces" fails on its percent sign. An empty value and a
    // parameter without "=" are refused alike. The reason shows bytes outside ASCII as \x and two
    // digits, and doubles a backslash.
    std::pair<std::string, std::string> const refused[] = {
        {"/?name=", "the connection's name \"\" is not 1 to 32"},
        {"/?name", "the connection's name \"\" is not 1 to 32"},
        {"/?name=" + std::string(33, 'z'), "the connection's name \"zzzzzzzz"},
        {"/?name=no%20spaces", "the connection's name \"no%20spaces\" is not 1 to 32 letters, "
                               "digits, '-' and '_' (?name=NAME in the request target)"},
        {"/?name=caf\xc3\xa9", "the connection's name \"caf\\xc3\\xa9\""},
        {"/?name=back\\slash", "the connection's name \"back\\\\slash\""},
        {"/?name=a&name=b",
         "the request target names the connection twice (name=a, then \"name=b\")"},
    };
    for (auto const& [target, reason] : refused) {
        auto const parsed = connectionName(target);
        ASSERT_TRUE(std::holds_alternative<NameRefusal>(parsed)) << target;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the reason begins with the expected text. The table can therefore give just the first
        // part of a long reason.
        EXPECT_EQ(std::get<NameRefusal>(parsed).reason.rfind(reason, 0), 0U)
            << target << ": " << std::get<NameRefusal>(parsed).reason;
    }
}

} // namespace
