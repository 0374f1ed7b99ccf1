// The reply SURBs in circulation. A SURB is issued with a message and routes a reply back to
// the connection that sent that message; any connection may use it, once. Each connection has
// at most a set number of SURBs routing to it (past that its oldest are forgotten), and all of
// them go when it closes. Every operation takes constant time whatever the cap, and every SURB
// held is counted against the memory budget.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/message_id.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace localclient {

inline constexpr std::size_t surbLength = 32;
// What one SURB held counts against the memory budget: its bytes and its share of the tables
// that know it.
inline constexpr std::uint64_t surbCharge = 192;

class SurbRegistry {
public:
    SurbRegistry(Budget& budget, std::uint64_t maxPerConnection)
        : maxPerConnection_(maxPerConnection), charge_(&budget) {}

    // A fresh SURB that routes to `routesTo`, carried by the message `carrier`; its oldest
    // one goes past the cap.
    std::string issue(ConnectionId routesTo, MessageId carrier = {});

    // The connection a SURB routes to, once: the SURB is used up. Nothing for a SURB that was
    // never issued, was used already or was forgotten (a SURB of another length never was).
    std::optional<ConnectionId> redeem(std::string_view surb);
    // The same, with the message that carried the SURB.
    struct Redeemed {
        ConnectionId routesTo;
        MessageId carrier;
    };
    std::optional<Redeemed> take(std::string_view surb);

    // Forgets every SURB that routes to `connection`.
    void forget(ConnectionId connection);

    std::size_t size() const noexcept { return bySurb_.size(); }
    std::size_t routingTo(ConnectionId connection) const;

private:
    using Key = std::array<char, surbLength>;
    struct KeyHash {
        // SURBs are random bytes of our own making: their first bytes are a fine hash.
        std::size_t operator()(Key const& key) const noexcept {
            std::size_t h;
            std::memcpy(&h, key.data(), sizeof h);
            return h;
        }
    };
    struct Entry {
        ConnectionId routesTo;
        MessageId carrier;
        std::list<Key>::iterator age; // its place in its connection's list, oldest first
    };

    void erase(std::unordered_map<Key, Entry, KeyHash>::iterator it);
    void recharge() noexcept { charge_.set(bySurb_.size() * surbCharge); }

    std::uint64_t maxPerConnection_;
    std::unordered_map<Key, Entry, KeyHash> bySurb_;
    std::unordered_map<ConnectionId, std::list<Key>> byConnection_;
    Charge charge_;
};

} // namespace localclient
