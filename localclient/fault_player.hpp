// The faults one connection plays (faults.hpp): what they make of its opening, of the messages
// delivered to it and of the bytes each message is written as, the pings between them, and
// the timers of all that. It answers the session's few questions and says on the log and in
// the events what each fault did; the session writes what it is given, through the same socket
// and its one writing loop, so that the write timeout and the budget watch these writes as any.
// A connection without faults has no player and pays nothing for them.
#pragma once

#include "localclient/fault_batch.hpp"
#include "localclient/faults.hpp"
#include "localclient/log.hpp"
#include "localclient/message_id.hpp"
#include "localclient/outgoing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

class FaultPlayer {
public:
    using Clock = std::chrono::steady_clock;

    // What it holds of the message under way (its batch of frames being written, a response
    // fault's copy of the message, a text fault's payload) is charged to `budget`.
    FaultPlayer(FaultSet faults, boost::asio::any_io_executor const& executor, Log const& log,
                Budget& budget, ConnectionId id, std::size_t endpoint);

    // In place of the faults it had, counted again from the next message; a ping under way
    // waits no more for its pong.
    void replace(FaultSet faults);
    bool empty() const noexcept { return set_.empty(); }
    bool pings() const noexcept { return set_.find<fault::Ping>() != nullptr; }
    void cancelTimers();

    // The opening: a delay before its answer (once; `then` runs when it has passed), an HTTP
    // error instead of the 101, the 101 spoilt.
    bool delayOpening(std::function<void()> then);
    struct Refusal {
        int status = 0;
        std::string statusText;
        std::string what;
    };
    std::optional<Refusal> refuseOpening() const;
    // `offered`: the client's Sec-WebSocket-Extensions, all of them joined by ", ". An
    // extension it offered is not answered (a client takes that answer as the extension agreed
    // on, and rightly): the fault says so instead.
    void spoilOpening(boost::beast::websocket::response_type& response,
                      std::string_view offered) const;

    // A copy of a delivery to write after it (duplicate), made as every copy is.
    std::optional<Outgoing> copyOf(Outgoing const& item, Budget& budget) const;

    // A message about to be written: a close frame instead of it (the connection closes with
    // it; so it does, with 1013, when what the faults would hold of it does not fit in the
    // budget), or its frames, which next() then gives, made from the message where it lies:
    // `item` stays as it is until finish().
    struct CloseInstead {
        std::uint16_t code = 0;
        std::string reason;
        std::string what;
    };
    std::optional<CloseInstead> begin(Outgoing const& item);

    // The buffers of the next write: a ping that is due, else the message's next batch of
    // whole frames; nothing when neither waits. One such write is in flight at a time (busy()),
    // and its buffers stay as they are until written().
    using Buffers = std::vector<boost::asio::const_buffer>;
    Buffers const* next();
    bool busy() const noexcept { return busy_; }
    bool waiting() const noexcept { return pingDue_ || framesLeft(); }
    // Frames of the message under way not yet written (a cut leaves none past it).
    bool framesLeft() const noexcept { return frames_ && nextFrame_ < frames_->count(); }
    void written();

    // What follows a message's last frame: nothing, a stall (nothing more is ever written;
    // stall() runs `stalled` once the write timeout has passed) or a reset (the line to end
    // with).
    struct After {
        bool reset = false;
        std::string what;   // a reset's end line; a stall's fault as given
        bool whole = false; // the cut came at or past the message's end: all of it went
    };
    std::optional<After> finish();
    void stall(std::function<void()> stalled, std::chrono::nanoseconds writeTimeout);

    // Pings: the timer (`due` runs when one is due: the session writes it when it can), and a
    // pong.
    void armPing(std::function<void()> due);
    bool pingDue();
    void pong();

private:
    void applied(Fault const& fault, FaultEffect const& effect, std::string const& what = {}) const;

    void charge() noexcept;

    FaultSet set_;
    boost::asio::steady_timer pingTimer_;
    boost::asio::steady_timer stallTimer_; // a stall's end, or the opening's delay
    Log const& log_;
    Budget& budget_;
    ConnectionId id_;
    std::size_t endpoint_;
    std::uint64_t messages_ = 0; // messages begun since the set was set
    // The message as the faults make it, a copy of its own: a response fault's message, a text
    // fault's payload (of the response's message, in place, when both are set); none when the
    // frames are made from the message where it lies.
    std::optional<std::string> copy_;
    std::optional<FaultyFrames> frames_; // of the message under way
    std::uint64_t nextFrame_ = 0;        // the first not yet written
    std::uint64_t cutAt_ = 0;            // the frames' bytes to write: all, or up to a cut
    FaultyFrameBatch batch_;             // the frames being written
    Charge framesCharge_;                // what the copy and the batch hold
    std::string ping_;                   // a ping being written
    Buffers pingBuffers_;
    std::optional<Fault> cut_;   // a stall or reset once the message's frames are out
    bool cutWhole_ = false;      // and all of the message went before it
    std::uint64_t cutTotal_ = 0; // the message's frame bytes
    bool busy_ = false;          // a write of these bytes is in flight
    bool delayed_ = false;       // the opening's answer has waited its delay
    bool pingDue_ = false;
    std::optional<Clock::time_point> pingSent_; // the last ping, until its pong comes
};

} // namespace localclient
