/*
 * Carries messages between connections grouped under endpoints, and decides which are lost, how
 * long each waits and who receives it. A send or reply request gets an id and a fate, is built
 * into a delivery by post(), and goes through dispatch() either straight to handOver() or to the
 * scheduler, whose callback calls handOver() when it is due. Connections are known by number in
 * connections_, which holds weak references, so each use has to lock the session and cope with its
 * absence. A connection must enter() first and then get its ordinal, through connectionOrdinal()
 * or join(), before its sends are accepted; leave() undoes all of it.
 */
#include "localclient/network.hpp"

#include "localclient/events.hpp"
#include "localclient/random_bytes.hpp"

#include <algorithm>
#include <stdexcept>

namespace localclient {

namespace {

// An empty string gives "0 bytes" alone, with no parentheses after it.
std::string describeBytes(std::string_view bytes) {
    std::string out = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!bytes.empty()) out += " (" + hexPrefix(bytes) + ")";
    return out;
}

// A SURB that is present but empty reads "surb 0 bytes", which keeps it apart from "no surb".
std::string describeSurb(std::optional<std::string_view> surb) {
    return surb ? "surb " + describeBytes(*surb) : "no surb";
}

// "1.1.3: ", the id in front of a trace line's details.
std::string idPart(MessageId const& id) {
    return id.text() + ": ";
}

// A seed that was given is used as it is, 0 included, since its presence is tested and not its
// value; repeating a run needs the same one. Otherwise eight random bytes become the seed.
std::uint64_t drawSeed(Options const& options) {
    if (options.seed) return *options.seed;
    std::uint64_t seed = 0;
    auto const bytes = randomBytes(sizeof seed);
    std::memcpy(&seed, bytes.data(), sizeof seed);
    return seed;
}

// A latency distribution, when given, wins over the plain delay. The plain delay sets first alone
// and leaves the distribution's other fields at their defaults.
DelayDistribution latencyOf(Options const& options) {
    if (options.latency) return *options.latency;
    DelayDistribution fixed;
    fixed.first = static_cast<double>(options.delay.count());
    return fixed;
}

// Endpoint k's address under --address-seed: 12 words of the stream the seed names, words
// 12k to 12k + 11, so that no two endpoints share a word (the mix is a bijection).
std::string seededAddress(std::uint64_t seed, std::size_t k) {
    // For k = 2 the words taken are 24 to 35. An address depends on the seed and the endpoint's
    // index alone, so raising the number of endpoints leaves the earlier addresses as they were.
    std::uint64_t const key = mixWord(seed, 0x61646472U); // not the fates' stream
    std::string address;
    for (std::size_t word = 0; word < addressLength / 8; ++word) {
        auto const value = mixWord(key, k * (addressLength / 8) + word);
        // The highest byte goes first, by shifts rather than by copying memory, so the same seed
        // gives the same address whatever the machine's byte order.
        for (int b = 7; b >= 0; --b)
            address += static_cast<char>((value >> (8 * b)) & 0xff);
    }
    return address;
}

// The addresses of the endpoints: those given, in order, then random ones (or, with
// --address-seed, ones derived from it).
std::vector<std::string> addressesOf(Options const& options) {
    // The position in this list becomes the endpoint's index, so the order of the given addresses
    // matters.
    std::vector<std::string> addresses;
    if (options.address) addresses.push_back(*options.address);
    addresses.insert(addresses.end(), options.moreAddresses.begin(), options.moreAddresses.end());
    // Only the given addresses need this check; the ones made below have the right length by
    // construction.
    for (auto const& address : addresses)
        if (address.size() != addressLength)
            throw std::runtime_error("an address must be " + std::to_string(addressLength) +
                                     " bytes");
    if (addresses.size() > options.endpoints)
        throw std::runtime_error("more addresses than endpoints");
    // The size so far is also the index of the address being made: after two given addresses the
    // first derived one is for k = 2. A given address thus replaces the derived one at its index
    // without shifting those that follow.
    while (addresses.size() < options.endpoints)
        addresses.push_back(options.addressSeed
                                ? seededAddress(*options.addressSeed, addresses.size())
                                : randomBytes(addressLength));
    return addresses;
}

} // namespace

// The later members are built from options_ and budget_, and those from host_. Members are
// initialised in the order the class declares them, not the order written here, so host_ has to
// stay declared ahead of them. Holding the shared pointer keeps the host alive as long as the
// network.
Network::Network(boost::asio::io_context& ioc, std::shared_ptr<Host> host)
    : host_(std::move(host)), options_(host_->options), log_(host_->log), budget_(host_->budget),
      surbs_(budget_, options_.maxSurbs),
      model_(latencyOf(options_), options_.lossPercent, drawSeed(options_)), linksCharge_(&budget_),
      clock_(makeClock(ioc, options_.manualClock)),
      scheduler_(*clock_, [this](Delivery&& delivery) {
          // The hand-over comes first so that what it puts into the write queues is there for the
          // flush that follows.
          handOver(std::move(delivery));
          host_->flushes.flush();
          host_->inFlightBell.ring(); // what a flush wrote may be all that was in flight
      }) {
    // An endpoint starts up, with no connections and a count of 0 opened, so its first connection
    // to complete the opening gets ordinal 1.
    for (auto& address : addressesOf(options_))
        endpoints_.push_back(Endpoint{std::move(address), {}, 0, true, {}});
    // Fault sets are matched to endpoints by position; an endpoint past the end of the list keeps
    // the empty set it was built with.
    for (std::size_t k = 0; k < options_.faults.size() && k < endpoints_.size(); ++k)
        endpoints_[k].faults = options_.faults[k];
}

// False means that there was nothing to set: the number is unknown, or its session is already
// destroyed although leave() has not yet removed the entry.
bool Network::setConnectionFaults(ConnectionId connection, FaultSet faults) {
    auto const it = connections_.find(connection);
    if (it == connections_.end()) return false;
    auto const session = it->second.recipient.lock();
    if (!session) return false;
    session->setFaults(std::move(faults));
    return true;
}

// Called before the opening is complete, so the entry starts with ordinal 0 and no sends. Numbers
// only go up and are not reused, so a delivery still addressed to a connection that left cannot
// reach a later one.
ConnectionId Network::enter(std::weak_ptr<Recipient> recipient, std::size_t endpoint) {
    auto const id = nextId_++;
    connections_.emplace(id, Connection{std::move(recipient), endpoint, 0, 0, {}});
    return id;
}

// The ordinal is given at the first call and kept for later ones, so it follows the order of
// completed openings and not of acceptance: if connection 7 gets here before connection 5 on the
// same endpoint, 7 has ordinal 1 and 5 has 2. An unknown connection yields 0, which is no valid
// ordinal.
std::uint64_t Network::connectionOrdinal(ConnectionId connection, std::size_t endpoint) {
    auto it = connections_.find(connection);
    if (it == connections_.end()) return 0;
    if (it->second.ordinal == 0) it->second.ordinal = ++endpoints_[endpoint].opened;
    return it->second.ordinal;
}

// From here on the connection receives what is sent to its endpoint's address. The ordinal is
// drawn here if nothing asked for it earlier; without one, send() would take the connection for
// gone.
void Network::join(ConnectionId connection, std::size_t endpoint) {
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    connectionOrdinal(connection, endpoint);
    endpoints_[endpoint].connections.emplace(connection, it->second.recipient);
}

void Network::leave(ConnectionId connection, std::size_t endpoint) {
    // A second call for the same connection ends here, so leaving twice does no harm. The entry
    // goes before the deliveries are cancelled, so the connection can no longer be found by number
    // while they are reported.
    if (connections_.erase(connection) == 0) return;
    host_->inFlightBell.ring();
    endpoints_[endpoint].connections.erase(connection);
    surbs_.forget(connection);
    // With neither events nor tracing there is nobody to tell, and the deliveries are cancelled
    // without a call for each.
    if (!log_.events && !log_.tracing) return scheduler_.cancelFor(connection);
    scheduler_.cancelFor(connection, [&](Delivery const& delivery, DeliveryScheduler::Time) {
        dropped(delivery, recipientClosedReason);
    });
}

void Network::dropped(Delivery const& delivery, std::string_view reason) {
    host_->inFlightBell.ring();
    if (log_.tracing) {
        // A delivery to one connection is logged under that connection, one to a whole endpoint
        // under the endpoint. Endpoints are indexed from 0 inside and shown from 1, so index 0
        // reads "[endpoint 1]".
        auto const where = delivery.connection
                               ? "[conn " + std::to_string(*delivery.connection)
                               : "[endpoint " + std::to_string(delivery.endpoint + 1);
        log_.line(where + "] message " + delivery.id.text() + " from conn " +
                  std::to_string(delivery.from) + " dropped: " + std::string(reason));
    }
    if (log_.events) log_.events->dropped(delivery.id, reason);
}

// The result refers either to model_ or to the caller's scratch, so scratch must outlive its use.
// A link that sets only a loss keeps the common latency, and the other way round. The seed is
// always the common one, so a link's own settings do not bring in a second source of chance.
DeliveryModel const& Network::modelFor(std::size_t from, std::size_t to,
                                       std::optional<DeliveryModel>& scratch) const {
    auto const* own = link(from, to);
    if (!own || (!own->latency && !own->loss)) return model_;
    return scratch.emplace(own->latency.value_or(model_.latency()),
                           own->loss.value_or(model_.lossPercent()), model_.seed());
}

// No value means the message is lost, and that has then been logged already; a delay of zero is a
// message that arrives at once. Callers must not confuse the two.
template <class Route>
std::optional<std::chrono::nanoseconds>
Network::drawFate(ConnectionId from, MessageId const& id, std::size_t fromEndpoint,
                  std::size_t toEndpoint, DeliveryModel const& model, Route const& route) {
    // A link that is down loses the message before anything is drawn. Skipping the draw does not
    // shift the fates of later messages, since each is drawn for its own id.
    if (auto const* own = link(fromEndpoint, toEndpoint); own && own->down.value_or(false)) {
        log_.trace(from, [&] {
            return "delivery " + id.text() + " to " + route() + " lost (" +
                   std::string(linkDownReason) + ")";
        });
        if (log_.events) log_.events->lost(id, linkDownReason);
        return std::nullopt;
    }
    auto const fate = model.draw(id);
    if (fate.dropped) {
        log_.trace(from, [&] {
            return "delivery " + id.text() + " to " + route() + " lost (--loss " +
                   formatDecimal(model.lossPercent()) + "%)";
        });
        if (log_.events) log_.events->lost(id, drawnLossReason);
        return std::nullopt;
    }
    if (fate.delay.count() != 0)
        log_.trace(from, [&] {
            return "delivery " + id.text() + " to " + route() + " in " +
                   formatMilliseconds(fate.delay) + " ms";
        });
    return fate.delay;
}

// Records the error event as well as building the response, so a caller just returns the result.
// The trace text is left empty when tracing is off.
Network::Answer Network::error(ConnectionId from, std::string_view text, MessageId const& id) {
    if (log_.events) log_.events->error(from, text, id);
    return {encodeErrorResponse(text),
            log_.tracing ? "-> error response: \"" + std::string(text) + "\"" : std::string()};
}

// A malformed request gets no id and does not advance the connection's count of sends, so the ids
// of the requests after it stay the same.
Network::Answer Network::malformed(ConnectionId from, std::string_view raw, DecodeError const& e) {
    log_.trace(from, [&] { return "<- malformed request: " + describeBytes(raw); });
    return error(from, e.text);
}

Network::Answer Network::selfAddress(ConnectionId from, std::size_t endpoint) {
    log_.trace(from, "<- self-address request");
    auto const& own = endpoints_[endpoint].address;
    return Answer{encodeSelfAddressResponse(own),
                  log_.tracing ? "-> self-address response: address " + describeBytes(own)
                               : std::string()};
}

// An answer is returned only for a request that is refused. No value covers a message on its way,
// a lost one and a sender that is gone: the sender is not told of a loss. The buffer is passed on
// because the delivery refers to the message's bytes in place.
std::optional<Network::Answer> Network::send(ConnectionId from, std::size_t endpoint,
                                             SendRequest const& r,
                                             std::shared_ptr<MessageBuffer const> buffer) {
    auto const to = endpointOf(r.recipient);
    bool const own = to == endpoint;
    auto const route = [&] {
        return own                    ? std::string("own")
               : to < endpointCount() ? "endpoint " + std::to_string(to + 1)
                                      : "other (" + hexPrefix(r.recipient) + ")";
    };
    auto const sender = connections_.find(from);
    if (sender == connections_.end() || sender->second.ordinal == 0) return std::nullopt; // gone
    // The number is used up before any refusal or loss, so a send to an unknown address counts
    // too. The third send of the first connection on endpoint index 0 is 1.1.3 whatever became of
    // the first two.
    MessageId const id{endpoint + 1, sender->second.ordinal, ++sender->second.sends};
    log_.trace(from, [&] {
        return "<- send request " + idPart(id) + "recipient=" + route() +
               ", surb=" + (r.withReplySurb ? "yes" : "no") + ", message " +
               describeBytes(r.message);
    });
    if (log_.events)
        log_.events->send(from, id,
                          to < endpointCount() ? std::optional<std::size_t>(to + 1) : std::nullopt,
                          r.withReplySurb, r.message.size());
    // endpointOf() returns the number of endpoints for an address it does not find. This has to be
    // settled before the steps below use the value as an index.
    if (to == endpointCount()) return error(from, unknownRecipientText, id);
    std::optional<DeliveryModel> scratch;
    auto const& model = modelFor(endpoint, to, scratch);
    if (restRefuses(r.withReplySurb, model)) return error(from, outOfMemoryExplained(budget_), id);
    auto const fate = drawFate(from, id, endpoint, to, model, route);
    if (!fate) return std::nullopt;
    // Issued only once the message is known not to be lost, so a lost one leaves no SURB behind.
    // It is tied to the id because a reply through it takes its name from there.
    std::optional<std::string> surb;
    if (r.withReplySurb) surb = surbs_.issue(from, id); // a reply goes back to the sender
    // What is sent to the own address comes back to the sending connection alone.
    post(from, id, Path{endpoint, to, own ? std::optional(from) : std::nullopt}, *fate, surb,
         r.message, std::move(buffer), own ? nullptr : "from");
    return std::nullopt;
}

std::optional<Network::Answer> Network::reply(ConnectionId from, std::size_t endpoint,
                                              ReplyRequest const& r,
                                              std::shared_ptr<MessageBuffer const> buffer) {
    auto const taken = surbs_.take(r.replySurb);
    // A reply to 1.1.3 is named 1.1.3r. With an unknown SURB the id stays empty and the request
    // ends in an error below, without a reply event.
    auto const id = taken ? taken->carrier.replyTo() : MessageId{};
    log_.trace(from, [&] {
        return "<- reply request" + (taken ? " " + id.text() : std::string()) + ": surb " +
               describeBytes(r.replySurb) + ", message " + describeBytes(r.message);
    });
    if (!taken) return error(from, unknownSurbText);
    auto const holder = taken->routesTo;
    if (log_.events) log_.events->reply(from, id, r.message.size());
    // A reply travels the link from the replier's endpoint to the one the SURB routes to.
    auto const held = connections_.find(holder);
    // When the holder has left, its endpoint is no longer known and the replier's own stands in to
    // choose the link. The reply still goes to the holder's number, so unless it is lost on the
    // way, handOver() drops it as closed.
    auto const to = held == connections_.end() ? endpoint : held->second.endpoint;
    std::optional<DeliveryModel> scratch;
    auto const& model = modelFor(endpoint, to, scratch);
    if (restRefuses(false, model)) return error(from, outOfMemoryExplained(budget_), id);
    auto const fate =
        drawFate(from, id, endpoint, to, model, [&] { return "conn " + std::to_string(holder); });
    if (!fate) return std::nullopt;
    post(from, id, Path{endpoint, to, holder}, *fate, std::nullopt, r.message, std::move(buffer),
         "reply from");
    return std::nullopt;
}

// The body must lie within the buffer: the delivery keeps a view of the bytes and shares ownership
// of the buffer, which spares a copy but keeps the whole request in memory until the last message
// using it is gone. A null sender leaves the origin out of the trace, as for a message to the own
// address.
void Network::post(ConnectionId from, MessageId const& id, Path const& path,
                   std::chrono::nanoseconds delay, std::optional<std::string> const& surb,
                   std::string_view body, std::shared_ptr<MessageBuffer const> buffer,
                   char const* sender) {
    Delivery delivery;
    delivery.connection = path.connection;
    delivery.endpoint = path.to;
    delivery.fromEndpoint = path.from;
    delivery.from = from;
    delivery.id = id;
    delivery.delay = delay;
    auto& message = delivery.message;
    message.head = encodeReceivedHead(surb, body.size());
    if (log_.tracing)
        message.trace = "-> received message " + idPart(id) + describeSurb(surb) + ", message " +
                        describeBytes(body) +
                        (sender ? ", " + std::string(sender) + " " + connectionName(from, path.from)
                                : std::string());
    message.body = body;
    message.bodyOwner = std::move(buffer);
    dispatch(delay, std::move(delivery));
}

// What a send or reply would make the server hold besides its request (a SURB issued with it,
// a delivery that waits out its delay) comes out of the rest of the budget, never the reserve of
// small messages: with the rest taken, it is refused before its fate is drawn.
bool Network::restRefuses(bool issuesSurb, DeliveryModel const& model) const noexcept {
    // A message without a new SURB, with no delay and nothing held, passes even when the rest is
    // taken, because it goes straight to its recipient.
    return (issuesSurb || model.delays() || scheduler_.held()) && budget_.restTaken();
}

void Network::dispatch(std::chrono::nanoseconds delay, Delivery&& delivery) {
    // Charged before the choice below, so that a delivery counts against the budget while it waits
    // in the scheduler too.
    chargeTo(budget_, delivery.message);
    // What is due at once is handed over at once, unless deliveries are held.
    if (delay.count() == 0 && !scheduler_.held()) return handOver(std::move(delivery));
    // While deliveries are held, even one with no delay goes this way.
    scheduler_.schedule(delay, std::move(delivery));
}

void Network::handedOver(MessageId const& id) {
    if (!advancing_) return;
    auto& ids = advancing_->handedOver;
    // The copies of one message are handed over in a row, so comparing with the last id is enough
    // to list a message to three connections once.
    if (ids.empty() || !(ids.back() == id)) ids.push_back(id);
}

// Unlike handedOver(), this adds an entry for each copy, so one id can appear several times, each
// with its reason.
void Network::droppedDue(MessageId const& id, std::string_view reason) {
    if (advancing_) advancing_->dropped.emplace_back(id, std::string(reason));
}

void Network::handOver(Delivery&& delivery) {
    // A copy is delivered when it joins its connection's write queue; one that the connection
    // refuses (its memory budget; the connection is closing) is dropped, so that every copy
    // ends once.
    auto const drop = [&](std::string_view reason) {
        droppedDue(delivery.id, reason);
        dropped(delivery, reason);
    };
    // Gives one copy to one session. Whether the session will refuse is asked before deliver(),
    // since the refusal closes the connection and the log should name the cause first. A refused
    // copy is not listed as handed over.
    auto const handTo = [&](ConnectionId to, Recipient& session, Outgoing&& message) {
        if (!session.open()) return drop(recipientClosedReason);
        // Said before the end that the refusal brings.
        bool const refuses = session.refusesDelivery();
        if (refuses) {
            droppedDue(delivery.id, outOfMemoryText(options_.maxMemory));
            refused(delivery, to);
        }
        if (!session.deliver(std::move(message))) return;
        if (!refuses) handedOver(delivery.id);
        if (!log_.events) return;
        // Under a manual clock the event also carries that clock's time.
        if (clock_->manual())
            log_.events->delivered(delivery.id, to, delivery.delay, clock_->now());
        else
            log_.events->delivered(delivery.id, to, delivery.delay);
    };
    // A reply or a message to the own address goes to this one connection. If it is gone, the
    // message is dropped and not passed to others on the endpoint.
    if (delivery.connection) {
        auto it = connections_.find(*delivery.connection);
        auto session = it == connections_.end() ? nullptr : it->second.recipient.lock();
        if (!session) return drop(recipientClosedReason);
        return handTo(*delivery.connection, *session, std::move(delivery.message));
    }
    auto const& connections = endpoints_[delivery.endpoint].connections;
    // Every recipient gets its own head and place in its queue; the body is shared.
    std::vector<std::pair<ConnectionId, std::shared_ptr<Recipient>>> recipients;
    // The sessions are locked into a list before any is handed a message: a refusal can close a
    // connection, and leave() erases from the very map this loop walks.
    recipients.reserve(connections.size());
    for (auto const& [id, weak] : connections)
        if (auto session = weak.lock()) recipients.emplace_back(id, std::move(session));
    if (recipients.empty()) return drop(noConnectionReason);
    if (log_.events && recipients.size() > 1) // in the order of the connections' numbers
        std::sort(recipients.begin(), recipients.end(),
                  [](auto const& a, auto const& b) { return a.first < b.first; });
    // The last recipient takes the message itself and the others take copies, so three recipients
    // cost two copies. The move has to come last, because it empties the message the copies are
    // made from.
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (i + 1 == recipients.size()) {
            handTo(recipients[i].first, *recipients[i].second, std::move(delivery.message));
            break;
        }
        handTo(recipients[i].first, *recipients[i].second, copyOf(delivery.message, budget_));
    }
}

// A copy its connection refused for the memory budget (which closes the connection).
void Network::refused(Delivery const& delivery, ConnectionId to) {
    auto const reason = outOfMemoryText(options_.maxMemory);
    if (log_.tracing)
        log_.line("[conn " + std::to_string(to) + "] message " + delivery.id.text() +
                  " from conn " + std::to_string(delivery.from) + " dropped: " + reason);
    if (log_.events) log_.events->dropped(delivery.id, reason, to);
}

// The endpoint is named only where there is more than one: "conn 3" with a single endpoint, "conn
// 3 on endpoint 2" for index 1 of several.
std::string Network::connectionName(ConnectionId connection, std::size_t endpoint) const {
    auto name = "conn " + std::to_string(connection);
    if (endpointCount() > 1) name += " on endpoint " + std::to_string(endpoint + 1);
    return name;
}

// Returns the number of endpoints when nothing matches, which callers must check before indexing.
// Of equal addresses the lowest index wins.
std::size_t Network::endpointOf(std::string_view address) const {
    for (std::size_t i = 0; i < endpoints_.size(); ++i)
        if (endpoints_[i].address == address) return i;
    return endpoints_.size();
}

void Network::stop() {
    host_->writeSampler.stop();
    if (!log_.events) {
        scheduler_.cancelAll();
    } else {
        // Read once, so that the remaining times of all pending deliveries are measured from the
        // same moment. One that is overdue, say due at 120 with the clock at 150, is reported with
        // 0 and not with -30.
        auto const now = clock_->now();
        scheduler_.cancelAll([&](Delivery const& delivery, DeliveryScheduler::Time due) {
            log_.events->pending(delivery.id, std::max(due - now, DeliveryScheduler::Time{}));
        });
    }
    // The deliveries are cancelled first, so they are reported as pending and not as dropped by
    // the connections ending here. The sessions are collected before any is ended, as one that
    // leaves during end() would change connections_ under the loop.
    std::vector<std::shared_ptr<Recipient>> live;
    for (auto& [id, connection] : connections_)
        if (auto session = connection.recipient.lock()) live.push_back(std::move(session));
    for (auto& session : live)
        session->end("server stopping");
}

// Applies to messages sent from now on; those already scheduled keep the delay they drew. The seed
// is kept, so setting the same values again gives the same fates.
void Network::setModel(DelayDistribution latency, double lossPercent) {
    model_ = DeliveryModel(latency, lossPercent, model_.seed());
}

// The pointer refers into links_, so it must not be kept across a setLink() that may erase the
// entry.
Network::Link const* Network::link(std::size_t from, std::size_t to) const noexcept {
    if (links_.empty()) return nullptr; // none set: the model alone, at no cost
    auto const it = links_.find({from, to});
    return it == links_.end() ? nullptr : &it->second;
}

// A link has a direction: setting 0 to 1 leaves 1 to 0 alone. An empty link removes the entry, and
// replacing an existing one costs nothing more, so neither can be refused.
bool Network::setLink(std::size_t from, std::size_t to, Link const& link) {
    if (link.empty()) {
        links_.erase({from, to});
    } else if (auto const it = links_.find({from, to}); it != links_.end()) {
        it->second = link;
    } else {
        // A new entry is charged as any other charge that is not a small message's, and
        // refused where it arises once the rest is taken.
        linksCharge_.set((links_.size() + 1) * linkCharge);
        // The charge is raised first and then tested, so the new entry itself counts: with three
        // links it is set for four, and if the rest is then taken it goes back to three and links_
        // is unchanged.
        if (budget_.restTaken()) {
            linksCharge_.set(links_.size() * linkCharge);
            return false;
        }
        links_.emplace(std::pair(from, to), link);
    }
    linksCharge_.set(links_.size() * linkCharge);
    return true;
}

void Network::setEndpointUp(std::size_t endpoint, bool up) {
    auto& at = endpoints_[endpoint];
    if (at.up == up) return;
    // Set before the connections are cut, so that whatever the cuts set off already finds the
    // endpoint down. Bringing it up again does not restore them.
    at.up = up;
    if (!up) {
        // Every connection on it, those still in their opening too.
        std::vector<std::shared_ptr<Recipient>> live;
        for (auto& [id, connection] : connections_)
            if (connection.endpoint == endpoint)
                if (auto recipient = connection.recipient.lock())
                    live.push_back(std::move(recipient));
        // Cut from a separate list, since a session that leaves while being cut would erase its
        // entry from connections_.
        for (auto& recipient : live)
            recipient->cut(1001, std::string(endpointDownReason),
                           std::string(endpointDownReason) + "; sent close 1001");
    }
}

// Lists connections that have joined, not those still in their opening, sorted so that the result
// does not depend on the container's order.
std::vector<ConnectionId> Network::connectionsOn(std::size_t endpoint) const {
    std::vector<ConnectionId> out;
    for (auto const& [id, weak] : endpoints_[endpoint].connections)
        out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

void Network::nameConnection(ConnectionId connection, std::string name) {
    if (auto it = connections_.find(connection); it != connections_.end())
        it->second.name = std::move(name);
}

std::vector<std::pair<ConnectionId, std::string>> Network::connectionNames() const {
    std::vector<std::pair<ConnectionId, std::string>> out;
    // connections_ also holds connections still in their opening, so the endpoint's own list is
    // checked to leave those out. Unnamed ones are skipped.
    for (auto const& [id, connection] : connections_)
        if (!connection.name.empty() && endpoints_[connection.endpoint].connections.count(id) != 0)
            out.emplace_back(id, connection.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Null for an unknown number and for a session already destroyed; otherwise the caller's pointer
// keeps the session alive while it is used.
std::shared_ptr<Recipient> Network::recipient(ConnectionId connection) const {
    auto const it = connections_.find(connection);
    return it == connections_.end() ? nullptr : it->second.recipient.lock();
}

void Network::setHeld(bool held) {
    if (held == scheduler_.held()) return;
    scheduler_.setHeld(held);
}

Network::Advance Network::advance(NetworkClock::Time to) {
    Advance advance;
    auto* manual = dynamic_cast<ManualClock*>(clock_.get());
    if (!manual) return advance;
    // While this is set, handedOver() and droppedDue() write into the local result, which works
    // because the deliveries that come due run inside advanceTo(). Under a clock that is not
    // manual the function has already returned an empty result.
    advancing_ = &advance;
    try {
        manual->advanceTo(to);
    } catch (...) {
        // The result is a local variable, so the pointer must be cleared on this way out too, or
        // later deliveries would write to a dead object.
        advancing_ = nullptr;
        throw;
    }
    advancing_ = nullptr;
    return advance;
}

std::size_t Network::inFlight() const {
    std::size_t count = 0;
    for (auto const& [id, connection] : connections_)
        if (auto recipient = connection.recipient.lock()) count += recipient->inFlight();
    // Under a manual clock or while held, scheduled deliveries do not come due by themselves, so
    // counting them would keep anyone who waits for zero waiting until someone steps in.
    if (!clock_->manual() && !scheduler_.held()) count += scheduler_.pending();
    return count;
}

} // namespace localclient
