/*
 * Keeps numbered event lines in a bounded deque and formats them as Server-Sent Events, with one
 * mutex guarding all the state. A line's index is first_ plus its place in the deque, so indexes
 * hold as old lines go. A reader calls read until it has caught up, then wakeAfter with the index
 * returned; append takes all the waiters at once, so each must register again.
 */
#include "localclient/event_journal.hpp"

#include <utility>

namespace localclient {

void EventJournal::append(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        bytes_ += line.size() + sizeof(std::string);
        // The newest line stays even when it alone exceeds the budget.
        while (bytes_ > maxBytes_ && lines_.size() > 1) {
            bytes_ -= lines_.front().size() + sizeof(std::string);
            lines_.pop_front();
            ++first_;
        }
        if (closed_ || waiters_.empty()) return;
        // Swapped out under the lock but called after it, so that a wake-up may call back into the
        // journal.
        woken.swap(waiters_);
        ++waking_;
    }
    for (auto& waiter : woken)
        waiter.wake();
    {
        std::lock_guard lock(mutex_);
        --waking_;
    }
    wokenAll_.notify_all();
}

std::uint64_t EventJournal::first() const {
    std::lock_guard lock(mutex_);
    return first_;
}

std::uint64_t EventJournal::end() const {
    std::lock_guard lock(mutex_);
    return first_ + lines_.size();
}

std::uint64_t EventJournal::read(std::uint64_t from, std::size_t budget, std::string& out) const {
    std::lock_guard lock(mutex_);
    auto const end = first_ + lines_.size();
    if (from > end) from = end;
    if (from < first_) {
        out += "event: gap\ndata: {\"from\":" + std::to_string(from) +
               ",\"first\":" + std::to_string(first_) + "}\n\n";
        from = first_;
    }
    auto const start = out.size();
    while (from < end) {
        auto const& line = lines_[static_cast<std::size_t>(from - first_)];
        ++from;
        out += "id: ";
        out += std::to_string(from);
        out += "\ndata: ";
        out += line;
        out += "\n\n";
        if (out.size() - start >= budget) break;
    }
    return from;
}

std::uint64_t EventJournal::wakeAfter(std::uint64_t from, std::function<void()> wake) {
    std::unique_lock lock(mutex_);
    auto const ticket = nextTicket_++;
    if (closed_) return ticket;
    // Checked under the lock append takes, so no line can slip in between this test and the
    // registration.
    if (from < first_ + lines_.size()) {
        lock.unlock();
        wake();
        return ticket;
    }
    waiters_.push_back({ticket, std::move(wake)});
    return ticket;
}

void EventJournal::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    waiters_.clear();
    // A wake-up that called close() itself would wait here forever.
    wokenAll_.wait(lock, [this] { return waking_ == 0; });
}

void EventJournal::forget(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    // A wake-up append has already swapped out is not found here and still runs.
    std::erase_if(waiters_, [ticket](Waiter const& waiter) { return waiter.ticket == ticket; });
}

} // namespace localclient
