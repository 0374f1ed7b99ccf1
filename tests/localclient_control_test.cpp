// The control API's HTTP side: the Host and Origin checks over a fake network, and its HTTP
// server over loopback (persistent and pipelined requests, the limits on heads, bodies, time
// and connections, GET /quiet waiting without blocking). Its resources: the
// localclient_control_resources_test.
#include "localclient/control_api.hpp"
#include "localclient/control_server.hpp"
#include "tests/support/fake_steering.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using localclient::ControlAnswer;
using localclient::ControlRequest;
using testing_support::FakeSteering;

TEST(ControlSecurity, HostMustNameTheControlServer) {
    FakeSteering steering;
    for (auto const& [host, status] :
         std::vector<std::pair<std::string, int>>{{"127.0.0.1:8000", 200},
                                                  {"127.0.0.1", 200},
                                                  {"LOCALHOST:8000", 200},
                                                  {"localhost", 200},
                                                  {"[::1]:8000", 200},
                                                  {"localhost:8001", 403},
                                                  {"evil.example:8000", 403},
                                                  {"localhost.evil.example", 403},
                                                  {"127.0.0.2:8000", 403},
                                                  {"127.0.0.1:8000:8000", 403},
                                                  {"", 403}}) {
        ControlRequest request{"GET", "/network", {{"Host", host}}, ""};
        auto const result = localclient::serveControl(request, steering, {"127.0.0.1", 8000});
        EXPECT_EQ(std::get<ControlAnswer>(result).status, status) << host;
    }
    // The origin of the control address itself is refused too.
    ControlRequest request{"GET", "/network", {{"Host", "127.0.0.1:8000"}, {"origin", "null"}}, ""};
    EXPECT_EQ(
        std::get<ControlAnswer>(localclient::serveControl(request, steering, {"127.0.0.1", 8000}))
            .status,
        403);
}

// The server over loopback, on a thread of its own.
class ControlOverHttp : public testing::Test {
protected:
    void SetUp() override { start(30s); }
    void TearDown() override { stopServer(); }

    void start(std::chrono::seconds timeout) { start(localclient::ControlLimits{timeout}); }
    void start(localclient::ControlLimits limits) {
        server_ =
            std::make_shared<localclient::ControlServer>(ioc_, "127.0.0.1", 0, limits, steering_);
        server_->start();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void stopServer() {
        if (!thread_.joinable()) return;
        boost::asio::post(ioc_, [this] { server_->stop(); });
        ioc_.stop();
        thread_.join();
    }

    boost::asio::ip::tcp::socket connect() {
        boost::asio::ip::tcp::socket socket(client_);
        socket.connect(server_->endpoint());
        return socket;
    }
    std::string request(std::string const& method, std::string const& target,
                        std::string const& body = "", std::string const& extra = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->endpoint().port()) + "\r\n" + extra;
        if (!body.empty())
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        return text + "\r\n" + body;
    }
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    Response read(boost::asio::ip::tcp::socket& socket) {
        Response response;
        boost::beast::http::read(socket, buffer_, response);
        return response;
    }
    // Whether the server closed the connection (the next read ends).
    bool closedByServer(boost::asio::ip::tcp::socket& socket) {
        char byte = 0;
        boost::system::error_code ec;
        if (buffer_.size() != 0) return false;
        boost::asio::read(socket, boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    boost::asio::io_context ioc_{1};
    boost::asio::io_context client_;
    FakeSteering steering_;
    std::shared_ptr<localclient::ControlServer> server_;
    std::thread thread_;
    boost::beast::flat_buffer buffer_;
};

TEST_F(ControlOverHttp, PersistentAndPipelinedRequests) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("POST", "/deliveries/hold")));
    auto const first = read(socket);
    EXPECT_EQ(first.result_int(), 200U);
    EXPECT_EQ(first.body(), "{\"held\":true}\n");
    EXPECT_EQ(first[boost::beast::http::field::content_type], "application/json");
    // Two at once, answered in order on the same connection; the last asks to close.
    boost::asio::write(
        socket, boost::asio::buffer(request("PUT", "/model", R"({"loss":5})") +
                                    request("GET", "/nothing", "", "Connection: close\r\n")));
    EXPECT_EQ(read(socket).result_int(), 200U);
    auto const last = read(socket);
    EXPECT_EQ(last.result_int(), 404U);
    EXPECT_TRUE(closedByServer(socket));
    EXPECT_EQ(steering_.calls(), (std::vector<std::string>{"hold", "setModel - 5.000000"}));
}

TEST_F(ControlOverHttp, WrongMethodNamesWhatIsAllowed) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/links/1/2")));
    auto const answer = read(socket);
    EXPECT_EQ(answer.result_int(), 405U);
    EXPECT_EQ(answer[boost::beast::http::field::allow], "PUT, DELETE");
}

TEST_F(ControlOverHttp, OversizedHeadsAndBodiesAreRefusedAndClosed) {
    struct Oversized {
        std::string name;
        std::string bytes;
        unsigned status;
    };
    for (auto const& c :
         {Oversized{"head",
                    request("GET", "/network", "", "X-Big: " + std::string(17000, 'a') + "\r\n"),
                    431},
          Oversized{"body",
                    request("PUT", "/model", "{\"latency\":\"" + std::string(17000, ' ') + "\"}"),
                    413},
          Oversized{"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400}}) {
        SCOPED_TRACE(c.name);
        buffer_.clear();
        auto socket = connect();
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(c.bytes), ec);
        auto const answer = read(socket);
        EXPECT_EQ(answer.result_int(), c.status) << answer.body();
        EXPECT_EQ(answer.body().rfind("{\"error\":", 0), 0U) << answer.body();
        EXPECT_TRUE(closedByServer(socket));
    }
    EXPECT_TRUE(steering_.calls().empty());
}

// Past the cap with every connection busy (each waits for quiet for a client that is there),
// one more is answered 503; a wait whose client goes ends at once, and makes room.
TEST_F(ControlOverHttp, ConnectionsPastTheCapAreAnswered503) {
    steering_.inFlightNow = 1;
    std::vector<boost::asio::ip::tcp::socket> open;
    for (std::size_t i = 0; i < localclient::maxControlConnections; ++i) {
        open.push_back(connect());
        boost::asio::write(open.back(),
                           boost::asio::buffer(request("GET", "/quiet?timeout_ms=600000")));
    }
    // Each is waiting (it asked once what is in flight) before one more comes.
    for (int attempt = 0; steering_.inFlightAsked < localclient::maxControlConnections;
         ++attempt) {
        ASSERT_LT(attempt, 1000) << "the waits never filled the cap";
        std::this_thread::sleep_for(5ms);
    }
    // Its request, sent at once, does not turn the close into a reset that loses the answer.
    buffer_.clear();
    auto extra = connect();
    boost::asio::write(extra, boost::asio::buffer(request("GET", "/deliveries")));
    EXPECT_EQ(read(extra).result_int(), 503U);
    EXPECT_TRUE(closedByServer(extra));
    // One that goes makes room.
    open.pop_back();
    for (int attempt = 0;; ++attempt) {
        buffer_.clear();
        auto again = connect();
        boost::system::error_code ec;
        boost::asio::write(again, boost::asio::buffer(request("GET", "/deliveries")), ec);
        Response response;
        boost::beast::http::read(again, buffer_, response, ec);
        if (!ec && response.result_int() == 200U) break;
        ASSERT_LT(attempt, 500) << "no room made";
        std::this_thread::sleep_for(10ms);
    }
}

// At the cap, the connection that has waited longest for its client (idle since its answer, or
// with a request that is not whole) gives way to a new one, which is served; the others stay.
TEST_F(ControlOverHttp, AtTheCapTheConnectionIdleLongestGivesWay) {
    std::vector<boost::asio::ip::tcp::socket> open;
    for (std::size_t i = 0; i + 1 < localclient::maxControlConnections; ++i) {
        open.push_back(connect());
        boost::asio::write(open.back(), boost::asio::buffer(request("GET", "/deliveries")));
        EXPECT_EQ(read(open.back()).result_int(), 200U);
        std::this_thread::sleep_for(2ms); // each idle since a moment of its own
    }
    // The last holds half a request.
    open.push_back(connect());
    boost::asio::write(open.back(), boost::asio::buffer(std::string("GET /deliveries HTT")));
    std::vector<boost::asio::ip::tcp::socket> newcomers;
    for (std::size_t newcomer = 0; newcomer < 2; ++newcomer) {
        SCOPED_TRACE(newcomer);
        newcomers.push_back(connect());
        boost::asio::write(newcomers.back(), boost::asio::buffer(request("GET", "/deliveries")));
        EXPECT_EQ(read(newcomers.back()).result_int(), 200U);
        buffer_.clear();
    }
    // The two that had waited longest gave way, in that order; the others are still served,
    // the half request too once its rest comes.
    EXPECT_TRUE(closedByServer(open[0]));
    EXPECT_TRUE(closedByServer(open[1]));
    boost::asio::write(open[2], boost::asio::buffer(request("GET", "/network")));
    EXPECT_EQ(read(open[2]).result_int(), 200U);
    buffer_.clear();
    boost::asio::write(open.back(), boost::asio::buffer(request("GET", "/x").substr(10)));
    EXPECT_EQ(read(open.back()).result_int(), 200U);
}

// The head is counted as a WebSocket opening's is: its request line, header lines and the
// empty line, 16,384 bytes at most, however long its request line.
TEST_F(ControlOverHttp, TheHeadLimitIsCountedAsTheOpeningsIs) {
    auto const head = [&](std::size_t bytes, std::size_t target) {
        auto const line = "GET /network" + std::string(target, 'x') + " HTTP/1.1\r\n";
        auto const host = "Host: 127.0.0.1:" + std::to_string(server_->endpoint().port()) + "\r\n";
        auto const fixed = line.size() + host.size() + std::string("X-Pad: \r\n\r\n").size();
        return line + host + "X-Pad: " + std::string(bytes - fixed, 'a') + "\r\n\r\n";
    };
    struct Head {
        std::size_t bytes;
        std::size_t target; // bytes added to the request line's target
        unsigned status;
    };
    for (auto const& c : {Head{16384, 0, 200}, Head{16385, 0, 431}, Head{16384, 2000, 404},
                          Head{16385, 2000, 431}, Head{16430, 2000, 431}, Head{16764, 0, 431}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, target +" + std::to_string(c.target));
        buffer_.clear();
        auto socket = connect();
        auto const bytes = head(c.bytes, c.target);
        ASSERT_EQ(bytes.size(), c.bytes);
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(bytes), ec);
        auto const answer = read(socket);
        EXPECT_EQ(answer.result_int(), c.status) << answer.body();
        if (c.status == 431) {
            EXPECT_TRUE(closedByServer(socket));
        }
    }
}

// A transfer coding the server does not know is 501 (and closes: the body cannot be found);
// chunked alone is read, in any case; chunked twice is 400.
TEST_F(ControlOverHttp, TransferCodingsItDoesNotKnowAre501) {
    std::string const chunkedBody = "a\r\n{\"loss\":5}\r\n0\r\n\r\n";
    struct Coding {
        std::string header;
        unsigned status;
    };
    for (auto const& c : {Coding{"gzip, chunked", 501}, Coding{"x-unknown, chunked", 501},
                          Coding{"gzip", 501}, Coding{"chunked, gzip", 501},
                          Coding{"chunked, chunked", 400}, Coding{"Chunked", 200}}) {
        SCOPED_TRACE(c.header);
        buffer_.clear();
        auto socket = connect();
        auto const bytes = "PUT /model HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->endpoint().port()) +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: " +
                           c.header + "\r\nConnection: close\r\n\r\n" + chunkedBody;
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(bytes), ec);
        auto const answer = read(socket);
        EXPECT_EQ(answer.result_int(), c.status) << answer.body();
        EXPECT_EQ(answer.body().rfind(c.status == 200 ? "{\"latency\"" : "{\"error\":", 0), 0U)
            << answer.body();
        if (c.status == 501) {
            EXPECT_NE(answer.body().find("this server knows only chunked"), std::string::npos);
        }
        EXPECT_TRUE(closedByServer(socket));
    }
    EXPECT_EQ(steering_.calls(), std::vector<std::string>{"setModel - 5.000000"});
}

TEST_F(ControlOverHttp, QuietAnswersOnceNothingIsInFlightWithoutBlockingOthers) {
    steering_.inFlightNow = 3;
    auto waiting = connect();
    boost::asio::write(waiting, boost::asio::buffer(request("GET", "/quiet?timeout_ms=600000")));
    // Meanwhile the server answers others.
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/quiet?timeout_ms=0")));
    auto const notQuiet = read(other);
    EXPECT_EQ(notQuiet.body(), "{\"quiet\":false,\"pending\":3}\n");
    buffer_.clear();
    steering_.inFlightNow = 0;
    EXPECT_EQ(read(waiting).body(), "{\"quiet\":true}\n");
}

// A wait for quiet looks at what is in flight when it starts and when it is woken, never on a
// timer: while nothing changes, nothing is asked.
TEST_F(ControlOverHttp, QuietIsWokenNotPolled) {
    steering_.inFlightNow = 2;
    auto waiting = connect();
    boost::asio::write(waiting, boost::asio::buffer(request("GET", "/quiet?timeout_ms=600000")));
    for (int attempt = 0; steering_.inFlightAsked == 0; ++attempt) {
        ASSERT_LT(attempt, 1000) << "the wait never began";
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(steering_.inFlightAsked.load(), 1U);
    steering_.inFlightNow = 1; // woken, and still not quiet
    steering_.inFlightNow = 0;
    EXPECT_EQ(read(waiting).body(), "{\"quiet\":true}\n");
    EXPECT_LE(steering_.inFlightAsked.load(), 3U);
}

class ControlTimeLimits : public ControlOverHttp {
protected:
    void SetUp() override { start(1s); }
};

TEST_F(ControlTimeLimits, AHalfRequestGets408AndAnIdleConnectionIsClosed) {
    auto half = connect();
    boost::asio::write(half, boost::asio::buffer(std::string("GET /network HTTP/1.1\r\nHo")));
    auto idle = connect();
    auto const answer = read(half);
    EXPECT_EQ(answer.result_int(), 408U);
    EXPECT_TRUE(closedByServer(half));
    EXPECT_TRUE(closedByServer(idle));
}

// From its first byte a request must keep coming as a message does: a byte within
// --read-timeout, and --min-rate bytes a second over each window of it (here 1 s and 1000
// bytes), however long --handshake-timeout gives the whole.
class ControlRequestPace : public ControlOverHttp {
protected:
    void SetUp() override { start(localclient::ControlLimits{60s, 1s, 1000}); }
};

TEST_F(ControlRequestPace, ATrickleOrAStallGets408) {
    struct Sender {
        std::string name;
        std::chrono::milliseconds gap; // between single bytes after the first line; 0: none
        std::string says;
    };
    for (auto const& c :
         {Sender{"trickle", 50ms, "slower than --min-rate 1000 bytes/s"},
          Sender{"stall", 0ms, "no byte of the request came for 1 s (--read-timeout)"}}) {
        SCOPED_TRACE(c.name);
        buffer_.clear();
        auto socket = connect();
        boost::asio::write(socket, boost::asio::buffer(std::string("GET /network HTTP/1.1\r\n")));
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            if (c.gap.count() == 0) return;
            for (int i = 0; i < 400 && !done; ++i) {
                boost::system::error_code ec;
                boost::asio::write(socket, boost::asio::buffer("X", 1), ec);
                if (ec) return;
                std::this_thread::sleep_for(c.gap);
            }
        });
        std::promise<Response> answered;
        auto answer = answered.get_future();
        std::thread reader([&] {
            Response response;
            boost::system::error_code ec;
            boost::beast::http::read(socket, buffer_, response, ec);
            answered.set_value(std::move(response));
        });
        bool const inTime = answer.wait_for(10s) == std::future_status::ready;
        done = true;
        if (!inTime) {
            boost::system::error_code ignored;
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        }
        reader.join();
        trickle.join();
        ASSERT_TRUE(inTime) << "no answer within 10 s";
        auto const response = answer.get();
        EXPECT_EQ(response.result_int(), 408U);
        EXPECT_NE(response.body().find(c.says), std::string::npos) << response.body();
    }
}

} // namespace
