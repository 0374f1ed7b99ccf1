// One connection: its opening handshake, the requests it reads and hands to the network, the
// queue of messages waiting to be written to it, its timeouts, and its end. It ends in one of
// two ways: at once (`end`: the socket is closed), or with last words (`closeWith`: a close
// frame with a code and a reason; before the handshake, an HTTP error answer), written once
// the writes under way are done, after which the client's remaining bytes are read and
// dropped until it closes or the handshake timeout passes.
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

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace localclient {

// The largest opening request header accepted; a larger one is answered with 431.
inline constexpr std::size_t openingHeaderLimit = openingHeadBytes;

class Session final : public std::enable_shared_from_this<Session>,
                      private ReadAheadSocket::Watcher {
public:
    Session(std::shared_ptr<Network> network, boost::asio::ip::tcp::socket socket,
            std::size_t endpoint, ConnectionSlot slot);
    ~Session();

    // Logs the opening and starts the handshake; the network knows it once that is done.
    void start();

    // Queues a received message for this connection.
    void deliver(Outgoing item);

    // Ends the connection at once: logs why, forgets what it holds, closes the socket.
    void end(std::string const& reason) { endWith("closed: " + reason); }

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
    void awaitAnswer();
    std::string readFailure(error_code ec) const;
    std::optional<std::string> clientGone(error_code ec) const;
    std::string underWay() const;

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

    std::shared_ptr<Network> network_;
    Options const& options_;
    boost::beast::websocket::stream<ReadAheadSocket> ws_;
    std::size_t endpoint_;
    ConnectionSlot slot_;
    ConnectionId id_ = 0;
    Charge fixed_;                     // what the connection costs besides its messages
    std::unique_ptr<Opening> opening_; // until the handshake is done (reads refer to it)
    int answered_ = 0;                 // the status of the library's answer to the opening
    bool opened_ = false;
    boost::asio::steady_timer handshakeTimer_;
    MessageBuffer buffer_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool ended_ = false;
    bool closed_ = false;
    bool awaiting_ = false; // waiting for its own answer, which is on its way
    std::string lastWords_; // written once the writes under way are done
    bool lastWordsSaid_ = false;
    bool reading_ = false; // a request is being read: from readNext() until it is handled
    boost::asio::steady_timer readTimer_;
    bool readWatched_ = false;
    boost::asio::steady_timer writeTimer_;
    bool writeWatched_ = false;
};

} // namespace localclient
