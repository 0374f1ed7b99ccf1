// One connection: its opening handshake, the requests it reads and hands to the network, the
// queue of messages waiting to be written to it, its timeouts, and its end. It ends in one of
// two ways: at once (`end`: the socket is closed), or with a close frame that carries a code
// and a reason (`closeWith`), after which the client's remaining bytes are read and dropped.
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
#include <string>

namespace localclient {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Network> network, boost::asio::ip::tcp::socket socket,
            std::size_t endpoint, ConnectionSlot slot);

    // Logs the opening and starts the handshake; the network knows it once that is done.
    void start();

    // Queues a received message for this connection.
    void deliver(Outgoing item);

    // Ends the connection at once: logs why, forgets what it holds, closes the socket.
    void end(std::string const& reason) { endWith("closed: " + reason); }

private:
    using error_code = boost::system::error_code;
    using Clock = std::chrono::steady_clock;

    template <class Step> void guarded(Step&& step) noexcept;
    void endWith(std::string const& line);
    void closeWith(boost::beast::websocket::close_code code, std::string const& reason);
    void detach(std::string const& line);
    void closeSocket();

    void readNext();
    void readMore();
    void onRead(error_code ec);
    void watchRead();
    void armReadTimer();
    void handle(std::shared_ptr<MessageBuffer const> request);
    void awaitAnswer();
    std::string readFailure(error_code ec) const;
    std::string handshakeFailure(error_code ec) const;

    void writeNext();
    void onWritten(error_code ec);
    void watchWrite();

    void trace(std::string const& text) const;

    std::shared_ptr<Network> network_;
    Options const& options_;
    boost::beast::websocket::stream<ReadAheadSocket> ws_;
    std::size_t endpoint_;
    ConnectionSlot slot_;
    ConnectionId id_ = 0;
    MessageBuffer buffer_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool ended_ = false;
    bool awaiting_ = false; // waiting for its own answer, which is on its way
    Clock::time_point writeStarted_{};
    boost::asio::steady_timer writeTimer_;
    Clock::time_point lastRead_{};
    boost::asio::steady_timer readTimer_;
    bool readWatched_ = false;
};

} // namespace localclient
