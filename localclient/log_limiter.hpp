// The rate limit on connection lines ("[conn N] open from …", "[conn N] closed: …"), free of
// sockets and of the clock: the caller hands in the time of each line.
//
// Time is cut into windows of one second, each starting with the first connection line that
// comes when none is open. In a window the first `linesPerSecond` lines are written; the rest
// are held back and summed up in one line once the window has ended. The count is of
// connections that have both opened and closed, each counted once, in the window where its
// closed line is held back:
//   - a connection whose open line is held back (its closed line is then held back too,
//     whenever it comes: the log never shows a connection closed that it did not show open),
//     counted when it closes, and
//   - a connection shown open whose closed line is held back.
// So a connection is shown with both its lines, or counted in exactly one summary once it has
// closed; one still open is in none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace localclient {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    enum class Line { open, closed };

    static constexpr std::size_t defaultLinesPerSecond = 100;
    static constexpr Clock::duration window = std::chrono::seconds(1);

    explicit LogLimiter(std::size_t linesPerSecond = defaultLinesPerSecond)
        : limit_(linesPerSecond) {}

    // Whether connection `id`'s line is to be written now (true) or held back (false). Take
    // a summary that is due (summary(now)) first, so that it comes before this line.
    // Whether connection id's open line was held back (so are its other lines till it closes).
    bool silenced(std::uint64_t id) const { return silenced_.count(id) != 0; }

    bool admit(Clock::time_point now, std::uint64_t id, Line line) {
        bool const silenced = line == Line::closed && silenced_.erase(id) != 0;
        if (!windowOpen_ || now >= windowEnd_) {
            if (held_ != 0) { // a summary not taken: it waits, nothing is lost
                carried_ += held_;
                carriedDue_ = windowEnd_;
            }
            windowOpen_ = true;
            windowEnd_ = now + window;
            written_ = 0;
            held_ = 0;
        }
        if (silenced) { // held back since its open line: counted now that it has closed
            ++held_;
            return false;
        }
        if (written_ < limit_) {
            ++written_;
            return true;
        }
        if (line == Line::open)
            silenced_.insert(id);
        else
            ++held_;
        return false;
    }

    // When the next summary falls due; nullopt while nothing is held back.
    std::optional<Clock::time_point> summaryDue() const {
        if (carried_ != 0) return carriedDue_;
        if (held_ != 0) return windowEnd_;
        return std::nullopt;
    }

    // The summary line (without its line end) once a window with lines held back has ended;
    // nullopt when none is due.
    std::optional<std::string> summary(Clock::time_point now) {
        auto const due = summaryDue();
        if (!due || now < *due) return std::nullopt;
        std::uint64_t count = carried_;
        carried_ = 0;
        if (now >= windowEnd_) { // the window under way is over as well
            count += held_;
            held_ = 0;
        }
        return summaryText(count);
    }

    // The summary of everything held back so far, due or not (when the server stops).
    std::optional<std::string> finish() {
        std::uint64_t const count = carried_ + held_;
        carried_ = 0;
        held_ = 0;
        if (count == 0) return std::nullopt;
        return summaryText(count);
    }

    static std::string summaryText(std::uint64_t count) {
        return "localclient: " + std::to_string(count) + " more " +
               (count == 1 ? "connection" : "connections") + " opened and closed";
    }

private:
    std::size_t limit_;
    bool windowOpen_ = false;
    Clock::time_point windowEnd_{};
    std::size_t written_ = 0;   // lines written in the window
    std::uint64_t held_ = 0;    // connections counted in the window
    std::uint64_t carried_ = 0; // counted in an earlier window, not yet summed up
    Clock::time_point carriedDue_{};
    // Connections whose open line was held back and that have not closed yet: their closed
    // line is held back too. At most one entry per open connection.
    std::unordered_set<std::uint64_t> silenced_;
};

} // namespace localclient
