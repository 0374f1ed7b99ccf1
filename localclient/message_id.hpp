// A message's name on the network: `E.C.K` for the K-th well-formed send request of the C-th
// connection that completed its opening on endpoint E (all from 1), and `E.C.Kr` for a reply
// through the SURB that message carried. Its fate is drawn for this name alone, so it does not
// depend on what other connections do or when.
#pragma once

#include <cstdint>
#include <string>

namespace localclient {

// A connection's number, from 1 in the order they were accepted: the `conn` of the log and the
// events.
using ConnectionId = std::uint64_t;

struct MessageId {
    std::uint64_t endpoint = 0;   // from 1; 0: no id (a reply through an unknown SURB)
    std::uint64_t connection = 0; // the ordinal among the connections opened on the endpoint
    std::uint64_t send = 0;       // the ordinal among that connection's send requests
    bool reply = false;

    bool empty() const noexcept { return endpoint == 0; }
    MessageId replyTo() const noexcept { return {endpoint, connection, send, true}; }
    std::string text() const {
        return std::to_string(endpoint) + '.' + std::to_string(connection) + '.' +
               std::to_string(send) + (reply ? "r" : "");
    }
    friend bool operator==(MessageId const&, MessageId const&) = default;
};

} // namespace localclient
