#include "localclient/log.hpp"

#include "localclient/events.hpp"

#include <charconv>
#include <optional>

namespace localclient {

void Log::connectionEvent(std::uint64_t connection, LogLimiter::Line kind,
                          std::string_view text) const {
    if (kind == LogLimiter::Line::closed) {
        if (text.rfind("closed: ", 0) == 0)
            text.remove_prefix(8);
        else if (text.rfind("closed ", 0) == 0)
            text.remove_prefix(7);
        return events->closed(connection, text);
    }
    std::size_t endpoint = 1;
    constexpr std::string_view on = "open on endpoint ";
    if (text.rfind(on, 0) == 0) {
        auto const digits = text.substr(on.size());
        std::from_chars(digits.data(), digits.data() + digits.size(), endpoint);
    }
    std::optional<std::string_view> peer;
    constexpr std::string_view from = "from ";
    if (auto const at = text.find(from); at != text.npos) peer = text.substr(at + from.size());
    if (peer == "unknown peer") peer.reset();
    events->open(connection, endpoint, peer);
}

void ConnectionLines::write(std::uint64_t connection, LogLimiter::Line kind,
                            std::string_view text) {
    auto const now = LogLimiter::Clock::now();
    writeDueSummary();
    if (limiter_.admit(now, connection, kind)) {
        out_ << "[conn " << connection << "] " << text << '\n' << std::flush;
        return;
    }
    auto const due = limiter_.summaryDue();
    if (!due || *due == timerDue_) return;
    timerDue_ = *due;
    timer_.expires_at(*due); // cancels a wait for an earlier second's summary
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
    if (auto line = limiter_.finish()) out_ << *line << '\n' << std::flush;
}

} // namespace localclient
