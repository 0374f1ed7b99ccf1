/*
 * Turns a connection's opening, naming and closing into log lines and, when there is an event
 * sink, into events. Events go out first and unconditionally, while open and closed lines pass
 * through the limiter, which may hold them back. Held lines come out as one summary, written
 * either ahead of a later line or by the timer.
 */
#include "localclient/log.hpp"

#include "localclient/events.hpp"

#include <string>

namespace localclient {

void Log::opened(std::uint64_t connection, std::size_t endpoint, bool nameEndpoint,
                 std::optional<std::string_view> peer) const {
    if (events) events->open(connection, endpoint, peer);
    std::string text = "open ";
    if (nameEndpoint) text += "on endpoint " + std::to_string(endpoint) + " ";
    text += "from ";
    text += peer ? *peer : "unknown peer";
    connectionLine(connection, LogLimiter::Line::open, text);
}

void Log::named(std::uint64_t connection, std::string_view name, std::string_view idPrefix) const {
    if (events) events->named(connection, name, idPrefix);
    std::string const text =
        "named " + std::string(name) + " (id prefix " + std::string(idPrefix) + ")";
    // Goes around admit(), so a named line uses up none of the second's allowance.
    if (!connections) return line(connection, text);
    connections->writeIfShown(connection, text);
}

void Log::closed(std::uint64_t connection, std::string_view text) const {
    if (events) {
        // The event carries only the reason: "closed: R" gives "R", "closed before the handshake:
        // R" gives "before the handshake: R". The log line keeps the full text.
        auto reason = text;
        if (reason.rfind("closed: ", 0) == 0)
            reason.remove_prefix(8);
        else if (reason.rfind("closed ", 0) == 0)
            reason.remove_prefix(7);
        events->closed(connection, reason);
    }
    connectionLine(connection, LogLimiter::Line::closed, text);
}

void ConnectionLines::writeIfShown(std::uint64_t connection, std::string_view text) {
    writeDueSummary();
    if (!limiter_.silenced(connection))
        out_ << "[conn " << connection << "] " << text << '\n' << std::flush;
}

void ConnectionLines::write(std::uint64_t connection, LogLimiter::Line kind,
                            std::string_view text) {
    auto const now = LogLimiter::Clock::now();
    // Must precede admit(), which may open a new window and let this line out ahead of the older
    // summary.
    writeDueSummary();
    if (limiter_.admit(now, connection, kind)) {
        out_ << "[conn " << connection << "] " << text << '\n' << std::flush;
        return;
    }
    auto const due = limiter_.summaryDue();
    // One wait per due time is enough, however many lines are held back in that window.
    if (!due || *due == timerDue_) return;
    timerDue_ = *due;
    timer_.expires_at(*due); // cancels a wait for an earlier second's summary
    // The weak pointer keeps a pending wait from prolonging this object's life.
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->writeDueSummary();
    });
}

void ConnectionLines::writeDueSummary() {
    if (!limiter_.summaryDue()) return; // nothing held back: no clock to read
    if (auto line = limiter_.summary(LogLimiter::Clock::now())) out_ << *line << '\n' << std::flush;
}

void ConnectionLines::finish() {
    timer_.cancel();
    // Zeroes the counts, so a timer handler already queued finds nothing to write.
    if (auto line = limiter_.finish()) out_ << *line << '\n' << std::flush;
}

} // namespace localclient
