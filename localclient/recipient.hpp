// What the network asks of a connection: to take the messages delivered to it, to say what it
// has in flight, and to be ended or cut. The network knows connections only by this, not by
// the session that speaks for them.
#pragma once

#include "localclient/outgoing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace localclient {

class Recipient {
public:
    // Queues a received message for this connection.
    virtual void deliver(Outgoing item) = 0;
    // Ends the connection at once: logs why, forgets what it holds, closes the socket.
    virtual void end(std::string const& reason) = 0;
    // Closes it with a close frame of this code and reason, sent after the message being
    // written, if any; what is queued is dropped. `what` is the reason its end is logged with.
    virtual void cut(std::uint16_t code, std::string const& reason, std::string const& what) = 0;
    // Resets the TCP connection at once (RST); `what` is the reason its end is logged with.
    virtual void reset(std::string const& what) = 0;
    // What it has in flight: a request half read (1 or 0) and the messages waiting in its
    // write queue.
    virtual std::size_t inFlight() const noexcept = 0;

protected:
    ~Recipient() = default;
};

} // namespace localclient
