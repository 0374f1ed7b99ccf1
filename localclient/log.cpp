#include "localclient/log.hpp"

namespace localclient {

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
