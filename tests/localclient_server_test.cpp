// localclient's server driven over real WebSocket connections on the loopback host (an
// ephemeral port per test): requests and their answers, SURBs, bad requests and abrupt peers,
// delays, the trace, bursts and a client that stops reading.
#include "localclient/codec.hpp"
#include "localclient/connection_name.hpp"
#include "localclient/options.hpp"
#include "localclient/server.hpp"

#include "binary/protocol.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/malformed_requests.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::string_literals;
using namespace localclient;
using testing_support::errorResponse;
using testing_support::lengthField;
using testing_support::malformedRequests;
using testing_support::patterned;
using testing_support::receivedMessage;
using testing_support::replyRequest;
using testing_support::selfAddressResponse;
using testing_support::sendRequest;
using testing_support::testAddress;

constexpr auto waitLimit = std::chrono::seconds(10);

// A WebSocket client whose every operation gives up after waitLimit.
class Client {
public:
    explicit Client(std::uint16_t port) : ws_(ioc_) {
        auto& socket = beast::get_lowest_layer(ws_);
        check(run([&](auto handler) {
            socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), handler);
        }));
        check(run([&](auto handler) { ws_.async_handshake("127.0.0.1", "/", handler); }));
        ws_.binary(true);
    }

    // Frames of 4096 bytes, like binarysend's.
    void fragmentLikeBinarysend() {
        ws_.auto_fragment(true);
        ws_.write_buffer_bytes(4096);
    }

    void send(std::string_view bytes) {
        check(run([&](auto handler) {
            ws_.async_write(net::buffer(bytes.data(), bytes.size()), handler);
        }));
    }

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
    template <class Start> error_code run(Start start) {
        std::optional<error_code> result;
        start([&result](error_code ec, auto&&...) { result = ec; });
        ioc_.restart();
        ioc_.run_for(waitLimit);
        if (!result) {
            beast::get_lowest_layer(ws_).close();
            ioc_.restart();
            ioc_.run_for(std::chrono::seconds(1));
            throw std::runtime_error("timed out waiting for the server");
        }
        return *result;
    }

    static void check(error_code ec) {
        if (ec) throw std::runtime_error("client: " + ec.message());
    }

    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
};

class LocalClientServer : public ::testing::Test {
protected:
    void start(Options options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        options.address = testAddress;
        server_ = std::make_unique<Server>(ioc_, options, log_);
        port_ = server_->endpoint().port();
        thread_ = std::thread([this] { ioc_.run(); });
    }

    void stop() {
        if (!thread_.joinable()) return;
        net::post(ioc_, [this] {
            server_->stop();
            ioc_.stop();
        });
        thread_.join();
    }

    void TearDown() override { stop(); }

    Client connect() { return Client(port_); }

    // Waits until the server counts this many open connections.
    void waitForConnections(std::size_t count) {
        auto const deadline = std::chrono::steady_clock::now() + waitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::promise<std::size_t> open;
            net::post(ioc_, [&] { open.set_value(server_->connectionCount()); });
            if (open.get_future().get() == count) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the server never counted " << count << " connections";
    }

    void expectAlive(Client& client) { EXPECT_EQ(client.request("\x02"), selfAddressResponse()); }

    net::io_context ioc_{1};
    std::ostringstream log_; // read only after stop()
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The SURB of a received message with one, checked for shape.
std::string surbOf(std::string_view received, std::string_view message) {
    auto parsed = protocol::parseReceived(received);
    EXPECT_EQ(parsed.message, message);
    EXPECT_TRUE(parsed.replySURB);
    if (!parsed.replySURB) return {};
    EXPECT_GE(parsed.replySURB->size(), 16U);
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
    EXPECT_TRUE(a.receive() == receivedMessage(big));
}

TEST_F(LocalClientServer, BadRequestsGetErrorResponsesAndTheConnectionStaysUp) {
    start();
    auto a = connect();
    auto b = connect();
    auto surb = surbOf(b.request(sendRequest(testAddress, "x", '\x01')), "x");

    auto cases = malformedRequests;
    std::string foreign = testAddress;
    foreign[95] ^= 1;
    cases.push_back(
        {"foreign recipient", sendRequest(foreign, "abc", '\x01'), unknownRecipientText});
    cases.push_back({"unknown SURB", replyRequest(std::string(32, '\x07'), "hi"), unknownSurbText});
    cases.push_back({"empty SURB", replyRequest("", "hi"), unknownSurbText});
    cases.push_back(
        {"prefix of a real SURB", replyRequest(surb.substr(0, 16), "hi"), unknownSurbText});
    for (auto const& c : cases) {
        EXPECT_EQ(a.request(c.bytes), errorResponse(c.text)) << c.name;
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
        net::write(socket, net::buffer("\x82\xfe\x03\xe8\x01\x02\x03\x04\x05\x06"s));
        socket.close();
    }
    {
        // An unmasked client frame breaks RFC 6455 section 5.1: the connection is failed.
        auto c = connect();
        auto& socket = beast::get_lowest_layer(c.stream()).socket();
        net::write(socket, net::buffer("\x82\x01\x02"s));
        EXPECT_TRUE(c.tryReceive().first);
    }
    {
        // Larger than the largest message: this connection is closed, nobody else's.
        auto c = connect();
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
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// A request sent right behind one whose answer is delayed past --read-timeout waits for the
// server, not the other way round: its time starts when the server starts to read it.
TEST_F(LocalClientServer, ARequestBehindADelayedAnswerIsNotTimedOut) {
    Options options;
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
    stop();
    auto const log = log_.str();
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
    for (int i = 0; i < count; ++i)
        messages.push_back("message " + std::to_string(i) +
                           std::string(i % 7 == 0 ? 3000 : 40, 'm'));
    {
        auto a = connect();
        bool pinged = false;
        a.stream().control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pinged = true;
        });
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
        at = log.find("-> received message 1.1." + std::to_string(i) + ":", at);
        ASSERT_NE(at, std::string::npos) << "no trace line of message " << i << " after the last";
    }
}

// A client that reads nothing for a while: what waits for it passes many batches, and all of
// it comes once it reads, with no other traffic to set the writes going again.
TEST_F(LocalClientServer, AllThatWaitsForAClientThatStoppedReadingComesWhenItReads) {
    start();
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
        EXPECT_EQ(std::get<NameRefusal>(parsed).reason.rfind(reason, 0), 0U)
            << target << ": " << std::get<NameRefusal>(parsed).reason;
    }
}

} // namespace
