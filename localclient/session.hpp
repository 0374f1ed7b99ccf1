// One connection: its opening handshake, the requests it reads and hands to the network, the
// queue of messages waiting to be written to it, its timeouts, and its end. It ends in one of
// two ways: at once (`end`: the socket is closed), or with last words (`closeWith`: a close
// frame with a code and a reason; before the handshake, an HTTP error answer), written once
// the writes under way are done, after which the client's remaining bytes are read and
// dropped until it closes or the handshake timeout passes.
//
// Once open, two loops run side by side. The reading loop always has a read pending and hands
// each request to the network as it arrives; what the network sends back at once (a response)
// joins the write queue, and the next request is read at once: a send whose delivery waits for
// its delay holds nothing up. The writing loop writes the queue in order, in batches: the
// frames of the messages waiting go out together in one gather write (see frame_batch.hpp).
// A message queued while no write is under way waits for the reading loop that queued it to
// pause (no bytes left to handle, the end of the connection, held reads), or for the batch to
// fill, so that what a burst of requests sends to a connection costs one system call, not one
// per message; deliveries join the queue when they come due. A connection with faults writes
// its messages in the same loop, as the frames its fault player makes (fault_player.hpp), one
// message at a time; what the loop has in flight is one state of `Writing`. Pings and close frames
// are answered by the read side between the write side's batches. When the messages due but not yet
// written pass the backpressure bound, the reading loop pauses until the queue drains to half of it
// (the client then feels TCP's own flow control), and resumes.
//
// Every step of the connection is under a time limit: the whole opening under
// --handshake-timeout; a message under way, from the first byte of its first header, under
// --read-timeout and --min-rate; every write the server makes under --write-timeout.
#pragma once

#include "localclient/events.hpp"
#include "localclient/fault_player.hpp"
#include "localclient/frame_batch.hpp"
#include "localclient/host.hpp"
#include "localclient/listener.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/network.hpp"
#include "localclient/outgoing.hpp"
#include "localclient/read_ahead_socket.hpp"
#include "localclient/recipient.hpp"
#include "localclient/write_sampler.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace localclient {

// The largest opening request header accepted; a larger one is answered with 431.
inline constexpr std::size_t openingHeaderLimit = openingHeadBytes;

// The headers of the 101 answer that tell a client its connection number (the `conn` of the
// log and the events) and the E.C that the ids E.C.K of its sends start with.
inline constexpr std::string_view connectionHeader = "Localclient-Connection";
inline constexpr std::string_view idPrefixHeader = "Localclient-Id-Prefix";

// The backpressure bound (--max-queue): a connection's next request is not read while more
// than this many bytes wait to be written to it (what each message costs, its body included,
// answers and deliveries alike); its reads resume once they are back at half of it. The
// request whose answer passes the bound is answered all the same: one message always goes,
// whatever its size.
inline std::uint64_t backpressureBound(Options const& options) noexcept {
    return options.maxQueue;
}

// What the writing loop has in flight, one state at a time: nothing; a batch of the queue's
// first messages (to be followed at once by the next when it left some behind or a flush came
// during it); the queue's first message as a fault's frames; or that message stopped for ever
// by a stall.
class Writing {
public:
    bool idle() const noexcept { return state_ == State::idle; }
    bool batch() const noexcept { return state_ == State::batch; }
    bool faulty() const noexcept { return state_ == State::faulty; }
    bool stalled() const noexcept { return state_ == State::stalled; }
    // The messages at the queue's front being written.
    std::size_t messages() const noexcept { return messages_; }
    bool again() const noexcept { return again_; }

    void startBatch(std::size_t messages, bool leftBehind) noexcept {
        state_ = State::batch;
        messages_ = messages;
        again_ = leftBehind;
    }
    void wantAgain() noexcept { again_ = state_ == State::batch; }
    void startFaulty() noexcept { set(State::faulty); }
    void stall() noexcept { set(State::stalled); }
    void done() noexcept {
        state_ = State::idle;
        messages_ = 0;
        again_ = false;
    }

private:
    enum class State { idle, batch, faulty, stalled };
    void set(State state) noexcept {
        state_ = state;
        messages_ = 1;
        again_ = false;
    }

    State state_ = State::idle;
    std::size_t messages_ = 0;
    bool again_ = false;
};

class Session final : public std::enable_shared_from_this<Session>,
                      public Recipient,
                      private ReadAheadSocket::Watcher,
                      private WriteSampler::Sampled {
public:
    Session(std::shared_ptr<Host> host, std::shared_ptr<Network> network,
            boost::asio::ip::tcp::socket socket, std::size_t endpoint, ConnectionSlot slot);
    ~Session();

    // Logs the opening and starts the handshake; the network knows it once that is done.
    void start();

    // What the network asks of it (recipient.hpp).
    bool deliver(Outgoing item) override;
    bool refusesDelivery() const noexcept override;
    bool open() const noexcept override { return phase_ == Phase::open; }
    void flush() override;
    void end(std::string const& reason) override { endWith("closed: " + reason); }
    void cut(std::uint16_t code, std::string const& reason, std::string const& what) override;
    void reset(std::string const& what) override;
    std::size_t inFlight() const noexcept override;

    // The faults this connection commits from its next message on (faults.hpp); an empty set
    // clears them. A connection without faults writes through the library as usual and pays
    // nothing for them.
    void setFaults(FaultSet faults) override;

private:
    using error_code = boost::system::error_code;
    using Clock = std::chrono::steady_clock;
    struct Opening;

    template <class Step> void guarded(Step&& step) noexcept;
    void endWith(std::string const& line);
    // `what` is logged: the reason unless given.
    void closeWith(boost::beast::websocket::close_code code, std::string const& reason,
                   std::string const& what = {});
    void refuseOpening(std::string const& what, int status, std::string const& statusText);
    void sayLastWords();
    void detach(std::string const& line);
    void closeSocket();

    void onOpening(error_code ec);
    void answerOpening();
    void onAccepted(error_code ec);
    std::optional<std::string> goneDuringOpening(error_code ec) const;
    static std::string notAnOpening(error_code ec);

    void readNext();
    void readMore();
    void onRead(error_code ec);
    void onRefused();
    void armReadTimer();
    void onReadTimer();
    void handle(std::shared_ptr<MessageBuffer const> request);
    void readOn();
    // Reads held and resumed (backpressure): the trace line and the event.
    void pause();
    void resume();
    void drained();
    std::string readFailure(error_code ec) const;
    std::optional<std::string> clientGone(error_code ec) const;
    std::string goneWhileWriting(error_code read, error_code write) const;
    std::string underWay() const;

    void queue(Outgoing&& item);
    void writeNext();
    void onWritten(error_code ec, std::size_t written);
    // A sample of the pending write's progress (see WriteSampler).
    std::optional<ConnectionEnds> peerEnds() override;
    bool sampled(PeerRead const& peer) override;
    bool onWriteSample(PeerRead const& peer);

    // Faults: a message written as raw frames, pings between them.
    void writeFaulty();
    void writeRaw();
    void onRawWritten(error_code ec);
    void finishFaultyMessage();
    void armPing();
    void onPing();

    // What the socket tells as it happens.
    void readStarted() override;
    void readRefused() override;
    void writeStarted() override;
    void writesDone() override;
    void readPauses() override;
    bool peerFinished() override;

    std::string minRate() const;
    void trace(std::string const& text) const;

    // Where the connection is. The opening handshake; open (both loops run); closing (the
    // end is logged and the last words wait for the write under way); draining (the last
    // words are written, what the client still sends is dropped); closed (the socket too).
    enum class Phase { opening, open, closing, draining, closed };
    bool detached() const noexcept { return phase_ >= Phase::closing; }

    std::shared_ptr<Host> host_;
    std::shared_ptr<Network> network_;
    Options const& options_;
    boost::beast::websocket::stream<ReadAheadSocket> ws_;
    std::size_t endpoint_;
    ConnectionSlot slot_;
    ConnectionId id_ = 0;
    std::unique_ptr<Opening> opening_; // until the handshake is done (reads refer to it)
    int answered_ = 0;                 // the status of the library's answer to the opening
    std::string name_;                 // given by its client (?name=NAME), or none
    std::string idPrefix_;             // "E.C" of its messages' ids, once answered 101
    Phase phase_ = Phase::opening;
    boost::asio::steady_timer handshakeTimer_;
    MessageBuffer buffer_;                 // the request being read
    bool held_ = false;                    // the reading loop waits for the queue to drain
    bool paused_ = false;                  // reads held: the queue passed the bound
    std::optional<error_code> readEnded_;  // the client went during a write: said after it
    bool finished_ = false;                // the client shut its sending side: what is queued
                                           // is written, then the connection ends
    std::optional<error_code> writeEnded_; // a write met the client's end first: the read says how
    std::deque<Outgoing> queue_; // due, not yet written: the first writing_.messages() in flight
    std::uint64_t queued_ = 0;   // what they cost, bodies included
    Writing writing_;
    FrameBatch batch_;        // the frames of a batch in flight
    bool writeWaits_ = false; // for a write of the library's to end
    bool unflushed_ = false;  // known to the network as waiting for a flush
    std::string lastWords_;   // written once the writes under way are done
    boost::asio::steady_timer readTimer_;
    bool readWatched_ = false;
    bool writeWatched_ = false;           // the write sampler samples it
    std::unique_ptr<FaultPlayer> faults_; // none while no fault is set
};

} // namespace localclient
