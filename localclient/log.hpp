// Where localclient's lines go: the log stream, with a connection's number in front of the
// lines about it, the trace lines only when --trace asked for them, and the connections' open
// and closed lines within a rate (LogLimiter), the rest of each second summed up in one line.
#pragma once

#include "localclient/log_limiter.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

namespace localclient {

// The open and closed lines of connections, at most LogLimiter's rate; a timer brings out the
// summary of what was held back when its second ends.
class ConnectionLines : public std::enable_shared_from_this<ConnectionLines> {
public:
    ConnectionLines(boost::asio::io_context& ioc, std::ostream& out) : out_(out), timer_(ioc) {}

    void write(std::uint64_t connection, LogLimiter::Line kind, std::string_view text);
    // A line of a connection whose open line was shown (none for one held back).
    void writeIfShown(std::uint64_t connection, std::string_view text);
    // Writes the summary that is due, if one is: before any other line, so lines stay in order.
    void writeDueSummary();
    // Writes the summary of what is held back, due or not (when the server stops).
    void finish();

private:
    std::ostream& out_;
    LogLimiter limiter_;
    boost::asio::steady_timer timer_;
    LogLimiter::Clock::time_point timerDue_{};
};

class Events;

struct Log {
    std::ostream* out;
    bool tracing = false;
    std::shared_ptr<ConnectionLines> connections; // none: every connection line is written
    Events* events = nullptr;                     // --events: the open and closed events

    void line(std::string_view text) const {
        if (connections) connections->writeDueSummary();
        *out << text << '\n' << std::flush;
    }
    void line(std::uint64_t connection, std::string_view text) const {
        if (connections) connections->writeDueSummary();
        *out << "[conn " << connection << "] " << text << '\n' << std::flush;
    }
    void trace(std::uint64_t connection, std::string_view text) const {
        if (tracing) line(connection, text);
    }
    // A trace line that `describe()` builds, only when tracing: requests on the way through
    // cost no formatting otherwise.
    template <std::invocable Describe>
    void trace(std::uint64_t connection, Describe&& describe) const {
        if (tracing) line(connection, describe());
    }
    // A connection's open line, "open [on endpoint K ]from PEER" (the endpoint named when the
    // network has several; "unknown peer" when the system cannot say), within the rate, and
    // its event (never held back).
    void opened(std::uint64_t connection, std::size_t endpoint, bool nameEndpoint,
                std::optional<std::string_view> peer) const;
    // A connection named by its client (?name=NAME), answered 101 with its id prefix: the line
    // "named NAME (id prefix E.C)", when its open line was shown, and the named event.
    void named(std::uint64_t connection, std::string_view name, std::string_view idPrefix) const;
    // A connection's closed line ("closed: R", "closed before the handshake: R"), within the
    // rate, and its event.
    void closed(std::uint64_t connection, std::string_view text) const;

private:
    void connectionLine(std::uint64_t connection, LogLimiter::Line kind,
                        std::string_view text) const {
        if (!connections) return line(connection, text);
        connections->write(connection, kind, text);
    }
};

} // namespace localclient
