// The control API's HTTP side: the Host and Origin checks over a fake network, and its HTTP
// server over loopback (persistent and pipelined requests, the limits on heads, bodies, time
// and connections, GET /quiet waiting without blocking). Its resources: the
// localclient_control_resources_test.
#include "localclient/control_api.hpp"
#include "localclient/control_server.hpp"
#include "localclient/viewer_files.hpp"
#include "tests/support/fake_steering.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
        // The fields are set in order: method, target, headers, body. The fake is shared by all
        // the hosts, which is harmless because GET /network changes nothing.
        ControlRequest request{"GET", "/network", {{"Host", host}}, ""};
        auto const result = localclient::serveControl(request, steering, {"127.0.0.1", 8000});
        EXPECT_EQ(std::get<ControlAnswer>(result).status, status) << host;
    }
    // The origin of the control address itself is refused too.
    ControlRequest request{"GET", "/network", {{"Host", "127.0.0.1:8000"}, {"origin", "null"}}, ""};
    // This Host was accepted in the loop above, so the 403 can only come from the Origin header,
    // which is recognised under a lower-case name and with the value null.
    EXPECT_EQ(
        std::get<ControlAnswer>(localclient::serveControl(request, steering, {"127.0.0.1", 8000}))
            .status,
        403);
}

TEST(ControlResources, ServeTheRunsPageAndTheEventsStream) {
    FakeSteering steering;
    auto serve = [&](std::string target) {
        ControlRequest request{"GET", std::move(target), {{"Host", "127.0.0.1:8000"}}, ""};
        return localclient::serveControl(request, steering, {"127.0.0.1", 8000});
    };
    struct File {
        std::string path;
        std::string type;
        std::string start;
    };
    for (auto const& file : {File{"/", "text/html; charset=utf-8", "<!doctype html>"},
                             File{"/viewer.js", "text/javascript; charset=utf-8", "// The page"},
                             File{"/layout.js", "text/javascript; charset=utf-8", "// The run"}}) {
        auto const result = serve(file.path);
        ASSERT_TRUE(std::holds_alternative<ControlAnswer>(result)) << file.path;
        auto const& answer = std::get<ControlAnswer>(result);
        EXPECT_EQ(answer.status, 200) << file.path;
        EXPECT_EQ(answer.contentType, file.type);
        EXPECT_EQ(answer.body.rfind(file.start, 0), 0U) << file.path;
        EXPECT_EQ(answer.body, localclient::viewerFile(file.path)->body);
    }
    EXPECT_EQ(std::get<ControlAnswer>(serve("/index.html")).status, 404);
    auto from = [&](std::string target) {
        auto const result = serve(std::move(target));
        return std::holds_alternative<localclient::StreamEvents>(result)
                   ? std::optional(std::get<localclient::StreamEvents>(result).from)
                   : std::nullopt;
    };
    EXPECT_EQ(from("/events"), 0U);
    EXPECT_EQ(from("/events?from=12"), 12U);
    EXPECT_EQ(from("/events?from=4611686018427387905"), std::nullopt); // past 2^62
    EXPECT_TRUE(steering.calls().empty());
}

// The server over loopback, on a thread of its own.
class ControlOverHttp : public testing::Test {
protected:
    // Long enough that no time limit should cut into a test that is not about limits.
    void SetUp() override { start(30s); }
    void TearDown() override { stopServer(); }

    void start(std::chrono::seconds timeout) { start(localclient::ControlLimits{timeout}); }
    void start(localclient::ControlLimits limits) {
        server_ =
            std::make_shared<localclient::ControlServer>(ioc_, "127.0.0.1", 0, limits, steering_,
                                                         journal_);
        server_->start();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void stopServer() {
        if (!thread_.joinable()) return;
        boost::asio::post(ioc_, [this] { server_->stop(); });
        ioc_.stop();
        thread_.join();
    }

    // Nothing ever runs client_: the tests use blocking calls only, and these need no running
    // io_context.
    boost::asio::ip::tcp::socket connect() {
        boost::asio::ip::tcp::socket socket(client_);
        socket.connect(server_->endpoint());
        return socket;
    }
    // Writes the request as raw text, so that tests can join several or send one unfinished.
    // `extra` has to be whole header lines, each with its own "\r\n". The Host carries the port
    // really in use, since another port would be refused with 403.
    std::string request(std::string const& method, std::string const& target,
                        std::string const& body = "", std::string const& extra = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->endpoint().port()) + "\r\n" + extra;
        // A request without a body gets neither header, as with a plain GET or a POST that takes
        // no fields.
        if (!body.empty())
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        // The blank line ends the head and is needed with or without a body.
        return text + "\r\n" + body;
    }
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    // Bytes that arrive beyond this response stay in buffer_ for the next call. Pipelined answers
    // depend on that, and it is why a test that moves to another socket should do so with the
    // buffer empty. An error throws and fails the test.
    Response read(boost::asio::ip::tcp::socket& socket) {
        Response response;
        boost::beast::http::read(socket, buffer_, response);
        return response;
    }
    // Whether the server closed the connection (the next read ends).
    bool closedByServer(boost::asio::ip::tcp::socket& socket) {
        char byte = 0;
        boost::system::error_code ec;
        // Bytes left over from the last read mean the server sent more than the answer, so this
        // does not count as a plain close.
        if (buffer_.size() != 0) return false;
        // Blocks until a byte or the end of the connection comes. A byte gives false; a reset
        // counts as closed just as an orderly end does.
        boost::asio::read(socket, boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    boost::asio::io_context ioc_{1};
    boost::asio::io_context client_;
    FakeSteering steering_;
    localclient::EventJournal journal_;
    std::shared_ptr<localclient::ControlServer> server_;
    std::thread thread_;
    // Shared by the reads on all sockets of a test, not kept per connection.
    boost::beast::flat_buffer buffer_;
};

// The hold and the two requests after it go over one socket, so the first answer must leave the
// connection open although nothing asked for that: it is the default in HTTP/1.1.
TEST_F(ControlOverHttp, PersistentAndPipelinedRequests) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("POST", "/deliveries/hold")));
    auto const first = read(socket);
    EXPECT_EQ(first.result_int(), 200U);
    // Over HTTP the body ends in a newline, which the same answer in the table above does not
    // have.
    EXPECT_EQ(first.body(), "{\"held\":true}\n");
    EXPECT_EQ(first[boost::beast::http::field::content_type], "application/json");
    // Two at once, answered in order on the same connection; the last asks to close.
    boost::asio::write(
        socket, boost::asio::buffer(request("PUT", "/model", R"({"loss":5})") +
                                    request("GET", "/nothing", "", "Connection: close\r\n")));
    // This read may already pull both answers into buffer_; the next one then takes the 404 from
    // there.
    EXPECT_EQ(read(socket).result_int(), 200U);
    auto const last = read(socket);
    EXPECT_EQ(last.result_int(), 404U);
    EXPECT_TRUE(closedByServer(socket));
    // Both changes arrived in the order they were sent, and the unknown resource added none.
    EXPECT_EQ(steering_.calls(), (std::vector<std::string>{"hold", "setModel - 5.000000"}));
}

// The table sees only the status 405; the Allow header is checked here, on a resource that takes
// two methods.
TEST_F(ControlOverHttp, WrongMethodNamesWhatIsAllowed) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/links/1/2")));
    auto const answer = read(socket);
    EXPECT_EQ(answer.result_int(), 405U);
    EXPECT_EQ(answer[boost::beast::http::field::allow], "PUT, DELETE");
}

// Each of these must get a readable JSON error before the close: 431 for a head that is too large,
// 413 for a body, 400 for bytes that are no request at all.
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
        // The next answer comes over a new connection, so nothing from the one before may be left
        // in front of it.
        buffer_.clear();
        auto socket = connect();
        boost::system::error_code ec;
        // The error is ignored on purpose: the server may answer and close before it has taken all
        // the bytes, and then the write fails although the answer is there to read.
        boost::asio::write(socket, boost::asio::buffer(c.bytes), ec);
        auto const answer = read(socket);
        EXPECT_EQ(answer.result_int(), c.status) << answer.body();
        EXPECT_EQ(answer.body().rfind("{\"error\":", 0), 0U) << answer.body();
        EXPECT_TRUE(closedByServer(socket));
    }
    // None of the three requests got as far as changing anything.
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

// One thread runs the whole server, so if the first request blocked it while waiting, the second
// would get no answer.
TEST_F(ControlOverHttp, QuietAnswersOnceNothingIsInFlightWithoutBlockingOthers) {
    // Set before the request is sent, so that it finds messages in flight and has to wait.
    steering_.inFlightNow = 3;
    auto waiting = connect();
    boost::asio::write(waiting, boost::asio::buffer(request("GET", "/quiet?timeout_ms=600000")));
    // Meanwhile the server answers others.
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/quiet?timeout_ms=0")));
    // A timeout of 0 asks for the state at once, and the answer carries the count that is still in
    // flight.
    auto const notQuiet = read(other);
    EXPECT_EQ(notQuiet.body(), "{\"quiet\":false,\"pending\":3}\n");
    // The next read is on the other socket, so the shared buffer must hold nothing from this one.
    buffer_.clear();
    steering_.inFlightNow = 0;
    // The wait was given 600 seconds, so {"quiet":true} can come this soon only because the server
    // saw the count reach 0.
    EXPECT_EQ(read(waiting).body(), "{\"quiet\":true}\n");
}

// The head of a stream of the events, read; what came after it stays in `pending`.
std::string readStreamHead(boost::asio::ip::tcp::socket& socket, std::string& pending) {
    auto const n = boost::asio::read_until(socket, boost::asio::dynamic_buffer(pending), "\r\n\r\n");
    auto head = pending.substr(0, n);
    pending.erase(0, n);
    return head;
}

// What a stream sends until it holds `text` (or the stream ends), from `pending` on.
std::string readUntil(boost::asio::ip::tcp::socket& socket, std::string& pending,
                      std::string const& text) {
    boost::system::error_code ec;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(pending), text, ec);
    return std::exchange(pending, std::string());
}

TEST_F(ControlOverHttp, StreamsTheEventsFromALineOnThenEachAsItComes) {
    for (int n = 1; n <= 3; ++n)
        journal_.append("{\"t\":0.1,\"event\":\"ready\",\"endpoints\":" + std::to_string(n) + "}\n");
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request(
                                   "GET", "/events?from=1",
                                   "", "Origin: http://127.0.0.1:" +
                                           std::to_string(server_->endpoint().port()) + "\r\n")));
    std::string pending;
    auto const head = readStreamHead(socket, pending);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    auto const first = readUntil(socket, pending, "\"endpoints\":3}\n\n");
    EXPECT_EQ(first, "id: 2\ndata: {\"t\":0.1,\"event\":\"ready\",\"endpoints\":2}\n\n"
                     "id: 3\ndata: {\"t\":0.1,\"event\":\"ready\",\"endpoints\":3}\n\n");
    // Then live: a line written now comes next.
    journal_.append("{\"t\":0.2,\"event\":\"deliveries\",\"held\":true}\n");
    EXPECT_EQ(readUntil(socket, pending, "}\n\n"),
              "id: 4\ndata: {\"t\":0.2,\"event\":\"deliveries\",\"held\":true}\n\n");
    // Meanwhile the server answers the others.
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/deliveries")));
    boost::beast::flat_buffer otherBuffer;
    Response response;
    boost::beast::http::read(other, otherBuffer, response);
    EXPECT_EQ(response.result_int(), 200U);
}

TEST_F(ControlOverHttp, AnEventSourceOfAnotherOriginIsRefused) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/events", "",
                                                           "Origin: http://example.com\r\n"
                                                           "Accept: text/event-stream\r\n")));
    auto const answer = read(socket);
    EXPECT_EQ(answer.result_int(), 403U);
    EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
}

TEST_F(ControlOverHttp, TheRunsPageIsServedWithItsTypeAndNothingElseMayRunInIt) {
    auto socket = connect();
    boost::asio::write(socket, boost::asio::buffer(request("GET", "/")));
    auto const page = read(socket);
    EXPECT_EQ(page.result_int(), 200U);
    EXPECT_EQ(page[boost::beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page.body(), localclient::viewerFile("/")->body);
    EXPECT_EQ(page["Content-Security-Policy"].rfind("default-src 'self';", 0), 0U);
    EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
}

// A stream is one of the control connections, and one that waits for its client: at the cap,
// the oldest stream gives way to a new connection as an idle one does.
TEST_F(ControlOverHttp, StreamsCountAmongTheConnectionsCapAndTheOldestGivesWay) {
    std::vector<boost::asio::ip::tcp::socket> streams;
    for (std::size_t i = 0; i < localclient::maxControlConnections; ++i) {
        streams.push_back(connect());
        boost::asio::write(streams.back(), boost::asio::buffer(request("GET", "/events")));
        std::string pending;
        auto const head = readStreamHead(streams.back(), pending);
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << head;
    }
    buffer_.clear();
    auto extra = connect();
    boost::asio::write(extra, boost::asio::buffer(request("GET", "/deliveries")));
    EXPECT_EQ(read(extra).result_int(), 200U);
    // The first stream was closed for it.
    std::array<char, 256> bytes{};
    boost::system::error_code ec;
    while (!ec)
        streams.front().read_some(boost::asio::buffer(bytes), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        << ec.message();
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

// The same server with a time limit short enough to be reached within a test.
class ControlTimeLimits : public ControlOverHttp {
protected:
    // Replaces the base SetUp and must not call it as well: a second start() would assign to a
    // thread that is still running, which ends the program.
    void SetUp() override { start(1s); }
};

// A stream's reader that reads nothing: the journal takes every line at once whatever the
// reader does (the network never waits for it), the server answers others meanwhile, and the
// stream is closed once its writes have made no progress for the time limit, what waited for
// it dropped.
TEST_F(ControlTimeLimits, AStreamWhoseReaderDoesNotReadIsDroppedAndHoldsNothingUp) {
    boost::asio::ip::tcp::socket stalled(client_);
    stalled.open(boost::asio::ip::tcp::v4());
    stalled.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stalled.connect(server_->endpoint());
    boost::asio::write(stalled, boost::asio::buffer(request("GET", "/events")));
    std::string const line = "{\"t\":0.1,\"event\":\"error\",\"conn\":1,\"text\":\"" +
                             std::string(900, 'x') + "\"}\n";
    std::size_t written = 0;
    for (int n = 0; n < 20000; ++n, written += line.size())
        journal_.append(line); // never waits for the reader
    auto other = connect();
    boost::asio::write(other, boost::asio::buffer(request("GET", "/deliveries")));
    EXPECT_EQ(read(other).result_int(), 200U);
    other.close();
    // The stalled stream goes, and so every connection.
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::promise<std::size_t> count;
        boost::asio::post(ioc_, [&] { count.set_value(server_->connectionCount()); });
        if (count.get_future().get() == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stalled stream was never dropped";
        std::this_thread::sleep_for(20ms);
    }
    // It got a part of the events, and then its end.
    std::size_t received = 0;
    boost::system::error_code ec;
    std::array<char, 65536> bytes{};
    while (!ec)
        received += stalled.read_some(boost::asio::buffer(bytes), ec);
    EXPECT_LT(received, written);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        << ec.message();
}

TEST_F(ControlTimeLimits, AHalfRequestGets408AndAnIdleConnectionIsClosed) {
    auto half = connect();
    // Breaks off inside the name of a header: a request has begun, but its head never ends.
    boost::asio::write(half, boost::asio::buffer(std::string("GET /network HTTP/1.1\r\nHo")));
    auto idle = connect();
    auto const answer = read(half);
    // Having begun a request earns an answer before the close.
    EXPECT_EQ(answer.result_int(), 408U);
    EXPECT_TRUE(closedByServer(half));
    // The idle connection never sent a byte and is closed without an answer: an answer would give
    // the read a byte and make this false. The check relies on buffer_ being empty after the one
    // before it.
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
