// The events as the control server streams them (GET /events?from=N): every line written since
// the start, kept in memory up to a budget (past it the oldest are forgotten, and a stream that
// asks for them is told how many), and the streams waiting for the next line woken when it
// comes. Lines are appended on any thread; a stream reads them on its own, at its own pace, so
// that a reader that does not keep up costs the network nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

// What the journal keeps of a long run's events at most.
inline constexpr std::size_t defaultJournalBytes = 64 * 1024 * 1024;

class EventJournal {
public:
    explicit EventJournal(std::size_t maxBytes = defaultJournalBytes) : maxBytes_(maxBytes) {}
    EventJournal(EventJournal const&) = delete;
    EventJournal& operator=(EventJournal const&) = delete;

    // One event line (its '\n' at the end or not).
    void append(std::string_view line);

    // The index of the first line still kept, and of the next line to come.
    std::uint64_t first() const;
    std::uint64_t end() const;

    // Appends to `out` the lines from index `from` on as Server-Sent Events ("id: N" with N
    // the index after the line, "data: LINE"), until at least `budget` bytes were appended or
    // the lines run out; before them, when `from` was forgotten, an event "gap" whose data is
    // {"from":FROM,"first":FIRST}. Returns the index of the next line to read.
    std::uint64_t read(std::uint64_t from, std::size_t budget, std::string& out) const;

    // Calls `wake` once, on the appending thread, when a line past `from` is there (at once if
    // one is already). Returns a ticket for forget().
    std::uint64_t wakeAfter(std::uint64_t from, std::function<void()> wake);
    // Drops the wake-up of that ticket, if it has not been called.
    void forget(std::uint64_t ticket);
    // Wakes nobody from now on (the lines are still kept), and returns once no wake-up is
    // being called: what the streams would be woken on may then go.
    void close();

private:
    struct Waiter {
        std::uint64_t ticket;
        std::function<void()> wake;
    };

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::uint64_t first_ = 0; // the index of lines_.front()
    std::size_t bytes_ = 0;
    std::size_t maxBytes_;
    std::uint64_t nextTicket_ = 1;
    std::vector<Waiter> waiters_;
    bool closed_ = false;
    int waking_ = 0; // appends calling their wake-ups
    std::condition_variable wokenAll_;
};

} // namespace localclient
