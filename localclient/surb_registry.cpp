/*
 * Hands out random tokens that each lead back to a connection and can be used once. Two maps stay
 * in step: one finds a token's entry by its bytes, the other lists a connection's tokens oldest
 * first. The entry keeps its place in that list, so one token leaves both without a search.
 */
#include "localclient/surb_registry.hpp"

#include "localclient/random_bytes.hpp"

namespace localclient {

std::string SurbRegistry::issue(ConnectionId routesTo, MessageId carrier) {
    std::string surb;
    Key key;
    do {
        surb = randomBytes(surbLength);
        std::memcpy(key.data(), surb.data(), surbLength);
    } while (bySurb_.count(key) != 0);
    auto& ages = byConnection_[routesTo];
    ages.push_back(key);
    bySurb_.emplace(key, Entry{routesTo, carrier, std::prev(ages.end())});
    // With a limit of 2, a third token erases the first, which then redeems to nothing.
    if (ages.size() > maxPerConnection_) erase(bySurb_.find(ages.front()));
    recharge();
    return surb;
}

std::optional<ConnectionId> SurbRegistry::redeem(std::string_view surb) {
    auto const taken = take(surb);
    if (!taken) return std::nullopt;
    return taken->routesTo;
}

std::optional<SurbRegistry::Redeemed> SurbRegistry::take(std::string_view surb) {
    if (surb.size() != surbLength) return std::nullopt;
    Key key;
    std::memcpy(key.data(), surb.data(), surbLength);
    auto it = bySurb_.find(key);
    if (it == bySurb_.end()) return std::nullopt;
    // Copied before the erase, which destroys the entry.
    Redeemed const taken{it->second.routesTo, it->second.carrier};
    erase(it);
    recharge();
    return taken;
}

void SurbRegistry::forget(ConnectionId connection) {
    auto it = byConnection_.find(connection);
    if (it == byConnection_.end()) return;
    // Not through erase(), which would change the list being walked.
    for (auto const& key : it->second)
        bySurb_.erase(key);
    byConnection_.erase(it);
    recharge();
}

std::size_t SurbRegistry::routingTo(ConnectionId connection) const {
    auto it = byConnection_.find(connection);
    return it == byConnection_.end() ? 0 : it->second.size();
}

void SurbRegistry::erase(std::unordered_map<Key, Entry, KeyHash>::iterator it) {
    auto ages = byConnection_.find(it->second.routesTo);
    ages->second.erase(it->second.age);
    if (ages->second.empty()) byConnection_.erase(ages);
    // Last, since the steps above read the entry.
    bySurb_.erase(it);
}

} // namespace localclient
