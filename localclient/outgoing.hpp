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

// What a message waiting to be written costs besides its head's and trace's bytes: its place
// in its connection's queue (a slot of the queue's blocks, the block's share, the allocations
// of its head and trace). Measured: 100,000 self-address answers queued for a client that does
// not read raise the resident size by about 240 bytes each, of which 97 are the head.
inline constexpr std::uint64_t queuedMessageCharge = 160;

struct Outgoing {
    std::string head;
    std::shared_ptr<MessageBuffer const> bodyOwner;
    std::string_view body;
    std::string trace; // logged when the write starts (with --trace)
    Charge charge;     // what it costs besides the request buffer
};

// What a message waiting to be written costs the server besides the request buffer its body
// is a view into: its place in the queue, its head and its trace as allocated.
inline std::uint64_t outgoingCost(Outgoing const& item) noexcept {
    return queuedMessageCharge + item.head.capacity() + item.trace.capacity();
}

// The one way a message waiting to be written is charged: what it costs, counted against
// `budget` until it is written or dropped.
inline void chargeTo(Budget& budget, Outgoing& item) {
    item.charge = Charge(&budget);
    item.charge.set(outgoingCost(item));
}

// The one way a message is copied, for another connection's queue or for the same queue once
// more: a head, a trace and a charge of its own (what the original is charged), the body shared.
inline Outgoing copyOf(Outgoing const& item, Budget& budget) {
    Outgoing copy;
    copy.head = item.head;
    copy.bodyOwner = item.bodyOwner;
    copy.body = item.body;
    copy.trace = item.trace;
    copy.charge = Charge(&budget);
    copy.charge.set(item.charge.bytes());
    return copy;
}

} // namespace localclient
