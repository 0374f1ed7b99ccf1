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
// its delay holds nothing up. The writing loop writes the queue in order, one message at a
// time; deliveries join it when they come due. Pings and close frames are answered by the
// read side between whole messages of the write side. When the messages due but not yet
// written pass the backpressure bound, the reading loop pauses until the queue drains (the
// client then feels TCP's own flow control), and resumes.
//
// Every step of the connection is under a time limit: the whole opening under
// --handshake-timeout; a message under way, from the first byte of its first header, under
// --read-timeout and --min-rate; every write the server makes under --write-timeout.
#pragma once

#include "localclient/listener.hpp"
#include "localclient/message_buffer.hpp"
#include "localclient/network.hpp"
#include "localclient/outgoing.hpp"
#include "localclient/read_ahead_socket.hpp"
#include "localclient/recipient.hpp"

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

// The backpressure bound: a connection's next request is not read while more than this many
// bytes of messages (heads and bodies) are due to it and not yet written. One message of the
// largest size a client may send fits, so a client that reads is never held up by a single
// answer, and one that does not read holds no more than it could by sending.
inline std::uint64_t backpressureBound(Options const& options) noexcept {
    return options.maxMessage;
}

// How often a pending write's progress is sampled: a tenth of the write timeout, from 100 ms
// to 1 s.
inline std::chrono::milliseconds writeSampling(Options const& options) noexcept {
    auto const tenth =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.writeTimeout) / 10;
    return std::clamp(tenth, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

class Session final : public std::enable_shared_from_this<Session>,
                      public Recipient,
                      private ReadAheadSocket::Watcher {
public:
    Session(std::shared_ptr<Network> network, boost::asio::ip::tcp::socket socket,
            std::size_t endpoint, ConnectionSlot slot);
    ~Session();

    // Logs the opening and starts the handshake; the network knows it once that is done.
    void start();

    // What the network asks of it (recipient.hpp).
    void deliver(Outgoing item) override;
    void end(std::string const& reason) override { endWith("closed: " + reason); }
    void cut(std::uint16_t code, std::string const& reason, std::string const& what) override;
    void reset(std::string const& what) override;
    std::size_t inFlight() const noexcept override;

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
    std::string readFailure(error_code ec) const;
    std::optional<std::string> clientGone(error_code ec) const;
    std::string goneWhileWriting(error_code read, error_code write) const;
    std::string underWay() const;

    void queue(Outgoing item);
    void writeNext();
    void onWritten(error_code ec);
    void armWriteTimer();
    void onWriteTimer();

    // What the socket tells as it happens.
    void readStarted() override;
    void readRefused() override;
    void writeStarted() override;
    void writesDone() override;

    std::string minRate() const;
    void trace(std::string const& text) const;

    // Where the connection is. The opening handshake; open (both loops run); closing (the
    // end is logged and the last words wait for the write under way); draining (the last
    // words are written, what the client still sends is dropped); closed (the socket too).
    enum class Phase { opening, open, closing, draining, closed };
    bool detached() const noexcept { return phase_ >= Phase::closing; }

    std::shared_ptr<Network> network_;
    Options const& options_;
    boost::beast::websocket::stream<ReadAheadSocket> ws_;
    std::size_t endpoint_;
    ConnectionSlot slot_;
    ConnectionId id_ = 0;
    std::unique_ptr<Opening> opening_; // until the handshake is done (reads refer to it)
    int answered_ = 0;                 // the status of the library's answer to the opening
    std::string idPrefix_;             // "E.C" of its messages' ids, once answered 101
    Phase phase_ = Phase::opening;
    boost::asio::steady_timer handshakeTimer_;
    MessageBuffer buffer_;                 // the request being read
    bool held_ = false;                    // the reading loop waits for the queue to drain
    std::optional<error_code> readEnded_;  // the client went during a write: said after it
    std::optional<error_code> writeEnded_; // a write met the client's end first: the read says how
    std::deque<Outgoing> queue_;           // due, not yet written: the first is being written
    std::uint64_t writeFrom_ = 0;          // the socket's written() when the write under way began
    std::uint64_t queued_ = 0;             // their bytes, heads and bodies
    bool writing_ = false;                 // the write loop has a message in flight
    std::string lastWords_;                // written once the writes under way are done
    boost::asio::steady_timer readTimer_;
    bool readWatched_ = false;
    boost::asio::steady_timer writeTimer_;
    bool writeWatched_ = false;
};

} // namespace localclient
