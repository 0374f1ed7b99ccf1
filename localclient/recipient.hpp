// What the network asks of a connection: to take the messages delivered to it and write them, to
// say what it has in flight, and to be ended or cut. The network knows connections only by this,
// not by the session that speaks for them.
#pragma once

#include "localclient/faults.hpp"
#include "localclient/outgoing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace localclient {

class Recipient {
public:
    // Whether both its loops run: the handshake is done and the end has not come.
    virtual bool open() const noexcept = 0;
    // Whether deliver() would refuse a message for the memory budget now.
    virtual bool refusesDelivery() const noexcept = 0;
    // Queues a received message for this connection: false when it did not join the queue
    // (the connection is closing, or the memory budget refused it and closed the connection).
    virtual bool deliver(Outgoing item) = 0;
    // Writes what is queued, if no write is under way (the network gathers these).
    virtual void flush() = 0;
    // Ends the connection at once: logs why, forgets what it holds, closes the socket.
    virtual void end(std::string const& reason) = 0;
    // Closes it with a close frame of this code and reason, sent after the message being
    // written, if any; what is queued is dropped. `what` is the reason its end is logged with.
    virtual void cut(std::uint16_t code, std::string const& reason, std::string const& what) = 0;
    // Resets the TCP connection at once (RST); `what` is the reason its end is logged with.
    virtual void reset(std::string const& what) = 0;
    // The faults it plays from now on (faults.hpp), in place of those it had.
    virtual void setFaults(FaultSet faults) = 0;
    // What it has in flight: a request half read (1 or 0) and the messages waiting in its
    // write queue.
    virtual std::size_t inFlight() const noexcept = 0;

protected:
    ~Recipient() = default;
};

} // namespace localclient
