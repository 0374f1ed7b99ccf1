// The sampling of pending writes' progress for all connections together: one timer, and at
// each tick one lookup of the peers of every connection whose write is pending (a netlink
// datagram asks for 64 of them at once), instead of a timer and a socket for each.
#pragma once

#include "localclient/options.hpp"
#include "localclient/peer_queue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace localclient {

// How often a pending write's progress is sampled: a tenth of the write timeout, from 100 ms
// to 1 s.
inline std::chrono::milliseconds writeSampling(Options const& options) noexcept {
    auto const tenth =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.writeTimeout) / 10;
    return std::clamp(tenth, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

class WriteSampler {
public:
    // What is sampled: a connection with a write pending.
    class Sampled {
    public:
        // The ends to look the peer up by, while it may be a socket of this host.
        virtual std::optional<ConnectionEnds> peerEnds() = 0;
        // One sample, with what the lookup found (absent when none was asked): false when the
        // connection is no longer to be sampled.
        virtual bool sampled(PeerRead const& peer) = 0;

    protected:
        ~Sampled() = default;
    };

    WriteSampler(boost::asio::io_context& ioc, std::chrono::milliseconds period)
        : timer_(ioc), period_(period) {}

    // Samples `connection` at every tick from the next one on, until it says no more.
    void watch(std::weak_ptr<Sampled> connection) {
        watched_.push_back(std::move(connection));
        if (!ticking_) tick();
    }

    void stop() {
        watched_.clear();
        timer_.cancel();
    }

    PeerReads const& peerReads() const noexcept { return peers_; }

private:
    void tick() {
        ticking_ = true;
        timer_.expires_after(period_);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) {
                ticking_ = false;
                return;
            }
            sample();
            if (watched_.empty()) {
                ticking_ = false;
                return;
            }
            tick();
        });
    }

    void sample() {
        std::vector<std::shared_ptr<Sampled>> due;
        due.reserve(watched_.size());
        for (auto& weak : watched_)
            if (auto connection = weak.lock()) due.push_back(std::move(connection));
        watched_.clear();
        std::vector<ConnectionEnds> ends;
        std::vector<std::size_t> asking; // the index in `due` of each entry of `ends`
        for (std::size_t i = 0; i < due.size(); ++i)
            if (auto const e = due[i]->peerEnds()) {
                ends.push_back(*e);
                asking.push_back(i);
            }
        std::vector<PeerRead> found(ends.size());
        peers_.lookUp(ends, found);
        std::vector<PeerRead> answers(due.size(), PeerRead{PeerRead::Kind::absent, 0});
        for (std::size_t k = 0; k < asking.size(); ++k)
            answers[asking[k]] = found[k];
        // A connection may end here, or start watching again: `watched_` takes the new ones.
        for (std::size_t i = 0; i < due.size(); ++i)
            if (due[i]->sampled(answers[i])) watched_.push_back(due[i]);
    }

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    bool ticking_ = false;
    std::vector<std::weak_ptr<Sampled>> watched_;
    PeerReads peers_;
};

} // namespace localclient
