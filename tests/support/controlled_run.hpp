// A localclient child process with its control API (--control 0) and its events in a file,
// and one HTTP request to that API on a connection of its own. Its users define
// LOCALCLIENT_PATH.
#pragma once

#include "tests/support/event_lines.hpp"
#include "tests/support/localclient_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <netinet/in.h>

#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>

namespace testing_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
    unsigned status = 0;
    std::string body; // without its line end, nor its events count
    std::optional<std::uint64_t> events; // its body's "events", else its Localclient-Events
};

// The events count out of an object's body (`,"events":N}` or `{"events":N}`), left as it
// would be without one.
inline std::optional<std::uint64_t> takeEventsCount(std::string& body) {
    static std::regex const field("(,?)\"events\":([0-9]+)\\}$");
    std::smatch match;
    if (!std::regex_search(body, match, field)) return std::nullopt;
    auto const count = std::stoull(match[2]);
    body.erase(static_cast<std::size_t>(match.position(0)));
    body += '}';
    return count;
}

// One request on a connection of its own: "Host: 127.0.0.1:PORT" and, with a body,
// "Content-Type: application/json", unless `headers` says otherwise.
inline Answer call(std::uint16_t port, std::string const& method, std::string const& target,
                   std::string const& body = "", std::string const& headers = "") {
    namespace http = boost::beast::http;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    if (headers.find("Host:") == std::string::npos)
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty() && headers.find("Content-Type:") == std::string::npos)
        request += "Content-Type: application/json\r\n";
    request += headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    Answer answer{response.result_int(), response.body(), std::nullopt};
    if (!answer.body.empty() && answer.body.back() == '\n') answer.body.pop_back();
    answer.events = takeEventsCount(answer.body);
    if (auto const header = response.find("Localclient-Events"); header != response.end())
        answer.events = std::stoull(std::string(header->value()));
    return answer;
}

// The event without its time: `"event":...}`.
inline std::string untimed(std::string const& line) {
    auto const at = line.find("\"event\":");
    return at == std::string::npos ? line : line.substr(at);
}

// A localclient with --control 0 and its events in a file; the control port from its log.
struct ControlledRun {
    explicit ControlledRun(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--control", "0", "--events", events.string()});
        process.emplace(LOCALCLIENT_PATH, LocalClientLaunch{arguments});
        EXPECT_TRUE(process->waitForLog("localclient: control on http://127.0.0.1:", 10s));
        std::smatch match;
        auto const log = process->log();
        static std::regex const line("localclient: control on http://127\\.0\\.0\\.1:([0-9]+), the "
                                     "run's page on http://127\\.0\\.0\\.1:\\1/\n");
        if (std::regex_search(log, match, line))
            port = static_cast<std::uint16_t>(std::stoul(match[1]));
        EXPECT_NE(port, 0) << log;
    }

    // Waits until an event `"event":...}` (its whole text past the time) has been written.
    bool waitForEvent(std::string const& event, std::chrono::milliseconds limit = 10s) {
        auto const deadline = Clock::now() + limit;
        do {
            for (auto const& line : readLines(events))
                if (untimed(line) == event) return true;
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        return false;
    }
    std::size_t countEvents(std::string const& kind) {
        std::size_t count = 0;
        for (auto const& line : readLines(events))
            if (untimed(line).rfind("\"event\":\"" + kind + "\"", 0) == 0) ++count;
        return count;
    }
    // An endpoint's port, from GET /network.
    std::uint16_t endpointPort(int endpoint) {
        auto const network = call(port, "GET", "/network").body;
        std::regex const url("\\{\"endpoint\":" + std::to_string(endpoint) +
                             ",\"url\":\"ws://127\\.0\\.0\\.1:([0-9]+)\"");
        std::smatch match;
        if (!std::regex_search(network, match, url)) return 0;
        return static_cast<std::uint16_t>(std::stoul(match[1]));
    }

    testing_support::TemporaryDirectory directory;
    std::filesystem::path events = directory.path() / "events.jsonl";
    std::optional<LocalClientProcess> process;
    std::uint16_t port = 0;
};

inline std::string ownAddress(Client& client) {
    client.send("\x02");
    return std::string(client.receive(5s).view()).substr(1);
}

} // namespace testing_support
