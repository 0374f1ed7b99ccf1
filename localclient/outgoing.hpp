// One message waiting to be written to a connection: a head of its own and a body that is a
// view into a request buffer, so that a large message goes out without being copied, however
// many connections it goes to.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/message_buffer.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace localclient {

// What a message waiting to be written counts besides its bytes: its place in the queue.
inline constexpr std::uint64_t queuedMessageCharge = 256;

struct Outgoing {
    std::string head;
    std::shared_ptr<MessageBuffer const> bodyOwner;
    std::string_view body;
    std::string trace; // logged when the write starts (with --trace)
    Charge charge;     // what it costs besides the request buffer
};

} // namespace localclient
