/*
 * Carries out control requests on a live network: a change is checked, applied, and written as an
 * event when an event log is configured, while views are read from the network as it stands.
 * Requests, views and events number endpoints from 1, but the network and the listener count from
 * 0, so the conversion happens here. A request that cannot be met comes back as a refusal with a
 * status (400, 404 or 409) and a text, not as an exception. Where a change sets off further
 * events, its own event is written first.
 */
#include "localclient/network_steering.hpp"

#include "localclient/clock.hpp"
#include "localclient/events.hpp"
#include "localclient/listener.hpp"
#include "localclient/network.hpp"

#include <charconv>
#include <map>

namespace localclient {

namespace {

// The division is in floating point, so fractions are kept: 1,500,000 ns gives 1.5.
double milliseconds(std::chrono::nanoseconds time) {
    return static_cast<double>(time.count()) / 1e6;
}

// "E.C.K" or "E.C.Kr", each number from 1; nothing for anything else.
std::optional<MessageId> parseMessageId(std::string_view text) {
    MessageId id;
    // The reply mark is taken off first, so that the loop below sees numbers and dots alone:
    // "2.1.3r" sets reply and leaves "2.1.3".
    if (!text.empty() && text.back() == 'r') {
        id.reply = true;
        text.remove_suffix(1);
    }
    // The fields in the order the text gives them, so that one loop can fill all three.
    std::uint64_t* parts[] = {&id.endpoint, &id.connection, &id.send};
    for (std::size_t i = 0; i < 3; ++i) {
        auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *parts[i]);
        // from_chars takes no sign and no leading space for an unsigned number, and reports one
        // too large for 64 bits as an error. Zero is refused because ids count from 1.
        if (ec != std::errc{} || end == text.data() || *parts[i] == 0) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (i < 2) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return id;
}

// duration_cast cuts towards zero: 1,999,999 ns gives "1".
std::string wholeMs(std::chrono::nanoseconds time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
}

Refusal refusal(int status, std::string text) {
    return Refusal{status, std::move(text)};
}

// Holds references to the network and the listener and reads their state afresh on each call. The
// texts of faults set on connections are the exception: they are remembered here for the view.
class NetworkSteering final : public Steering {
public:
    // A manual clock's readings are shown as they are, hence a start of 0; the real clock's are
    // shown relative to the moment this object is made.
    NetworkSteering(Network& network, Listener& listener, std::vector<std::string> urls)
        : network_(network), listener_(listener), urls_(std::move(urls)),
          start_(network.clock().manual() ? NetworkClock::Time{0} : network.clock().now()) {}

    // Although const, this also forgets the fault texts of connections that have closed, which is
    // why that map is mutable.
    NetworkView network() const override {
        NetworkView view;
        auto const& clock = network_.clock();
        view.manualClock = clock.manual();
        view.nowMs = milliseconds(clock.now() - start_);
        view.model = modelView();
        view.held = network_.scheduler().held();
        view.pending = network_.scheduler().pending();
        // There must be a URL for each endpoint: at(k) throws std::out_of_range when the list is
        // shorter.
        for (std::size_t k = 0; k < network_.endpointCount(); ++k)
            view.endpoints.push_back(EndpointView{k + 1, urls_.at(k), network_.address(k),
                                                  network_.endpointUp(k), network_.connectionsOn(k),
                                                  givenFaults(network_.endpointFaults(k))});
        network_.forEachLink([&](std::size_t from, std::size_t to, Network::Link const& link) {
            view.links.push_back(linkView(from, to, link));
        });
        // erase returns the iterator after the removed entry, so the loop advances by itself only
        // when the entry stays.
        for (auto it = connectionFaults_.begin(); it != connectionFaults_.end();) {
            if (!network_.recipient(it->first)) {
                it = connectionFaults_.erase(it);
                continue;
            }
            view.connectionFaults.push_back(ConnectionFaultsView{it->first, it->second});
            ++it;
        }
        view.names = network_.connectionNames();
        return view;
    }

    // A setting left out keeps the model's current value. The event and the answer are made from
    // the model as read back after the change, seed included.
    Outcome<ModelView> setModel(std::optional<DelayDistribution> const& latency,
                                std::optional<LossPercent> loss) override {
        auto const& model = network_.model();
        network_.setModel(latency.value_or(model.latency()),
                          loss ? loss->value() : model.lossPercent());
        auto view = modelView();
        if (auto* events = network_.log().events) events->model(view.latency, view.loss, view.seed);
        return view;
    }

    // The change is merged into a copy of the link's present settings: a link with a loss of 5
    // that is now set down keeps its loss of 5. The network then gets the whole merged link, not
    // the difference.
    Outcome<LinkView> setLink(std::size_t from, std::size_t to, LinkChange const& change) override {
        if (auto missing = unknownEndpoints(from, to)) return *missing;
        // This must stay after the check above: for an endpoint of 0, the subtraction would wrap
        // to the largest size_t.
        auto const* own = network_.link(from - 1, to - 1);
        auto link = own ? *own : Network::Link{};
        if (change.latency) link.latency = *change.latency;
        if (change.loss) link.loss = change.loss->value();
        if (change.down) link.down = *change.down;
        // A refusal leaves the network unchanged, so the method returns before putLink and no
        // event is written.
        if (!network_.setLink(from - 1, to - 1, link))
            return refusal(409, "link " + std::to_string(from) + "/" + std::to_string(to) + ": " +
                                    outOfMemoryExplained(network_.budget()));
        return putLink(from - 1, to - 1, link);
    }

    // An empty link is how settings are removed. That always goes through, so the result of the
    // network's setLink is not looked at, and putLink is called for its event alone.
    Outcome<Done> clearLink(std::size_t from, std::size_t to) override {
        if (auto missing = unknownEndpoints(from, to)) return *missing;
        network_.setLink(from - 1, to - 1, Network::Link{});
        putLink(from - 1, to - 1, Network::Link{});
        return Done{};
    }

    Outcome<Done> setEndpointUp(std::size_t endpoint, bool up) override {
        if (auto missing = unknownEndpoint(endpoint)) return *missing;
        auto const k = endpoint - 1;
        // Asking for the state the endpoint is already in is a conflict, not a silent success, so
        // an endpoint event always marks a real change.
        if (network_.endpointUp(k) == up)
            return refusal(409, "endpoint " + std::to_string(endpoint) + " is already " +
                                    (up ? "up" : "down"));
        if (up) {
            // Listening is restored before anything else: when the port cannot be had again, the
            // refusal leaves the endpoint down in the network and writes no event.
            if (auto const failed = listener_.reopen(k))
                return refusal(409, "endpoint " + std::to_string(endpoint) +
                                        " cannot listen again on " + urls_.at(k) + ": " + *failed);
        } else {
            // Listening stops before the network takes the endpoint down and closes the
            // connections on it.
            listener_.close(k);
        }
        // The event first: the ends of the connections taken down with it follow it.
        if (auto* events = network_.log().events) events->endpoint(endpoint, up);
        network_.setEndpointUp(k, up);
        return Done{};
    }

    Outcome<Done> closeConnection(ConnectionId connection, std::uint16_t code,
                                  std::string const& reason) override {
        // The shared pointer keeps the recipient alive through the call, even if the network lets
        // go of it meanwhile.
        auto const recipient = network_.recipient(connection);
        if (!recipient) return noConnection(connection);
        recipient->cut(code, reason,
                       "closed by the control API (code " + std::to_string(code) + ")");
        return Done{};
    }

    Outcome<Done> resetConnection(ConnectionId connection) override {
        auto const recipient = network_.recipient(connection);
        if (!recipient) return noConnection(connection);
        recipient->reset("reset by the control API");
        return Done{};
    }

    Outcome<Done> setEndpointFaults(std::size_t endpoint, FaultSet faults) override {
        if (auto missing = unknownEndpoint(endpoint)) return *missing;
        // The texts are taken before the set is moved into the network; after the move there would
        // be nothing dependable to describe.
        auto const given = givenFaults(faults);
        network_.setEndpointFaults(endpoint - 1, std::move(faults));
        if (auto* events = network_.log().events) events->faults(endpoint, std::nullopt, given);
        return Done{};
    }

    Outcome<Done> setConnectionFaults(ConnectionId connection, FaultSet faults) override {
        // An opening's faults apply to its answer: once that is written they never can.
        auto const recipient = network_.recipient(connection);
        if (!recipient) return noConnection(connection);
        // Only this kind of fault depends on the stage the connection has reached; a set without
        // it is accepted on an open connection too.
        if (auto const* opening = faults.find<fault::BadOpening>(); opening && recipient->open())
            return refusal(409, "faults: " + opening->given +
                                    " spoils an opening, and connection " +
                                    std::to_string(connection) +
                                    " is open already: set it on an endpoint, for the "
                                    "connections that open on it");
        auto given = givenFaults(faults);
        // Nothing has been recorded or written yet, so a connection the network does not know
        // leaves no trace here.
        if (!network_.setConnectionFaults(connection, std::move(faults)))
            return noConnection(connection);
        if (auto* events = network_.log().events) events->faults(std::nullopt, connection, given);
        // An empty set clears the faults, so its entry goes too, and the view lists only
        // connections that have some.
        if (given.empty())
            connectionFaults_.erase(connection);
        else
            connectionFaults_[connection] = std::move(given);
        return Done{};
    }

    std::vector<DeliveryView> deliveries() const override {
        std::vector<DeliveryView> out;
        auto const& scheduler = network_.scheduler();
        auto const now = network_.clock().now();
        // The time left is negative for a delivery past due: one due 2 ms ago shows -2. The last
        // field marks those that only the hold keeps back.
        scheduler.forEach([&](Delivery const& delivery, NetworkClock::Time due) {
            out.push_back(DeliveryView{delivery.id.text(), delivery.fromEndpoint + 1,
                                       delivery.endpoint + 1, milliseconds(due - now),
                                       scheduler.held() && due <= now});
        });
        return out;
    }

    // An event is written only when the state changes, but the call and the bell go through either
    // way.
    Outcome<Done> setHeld(bool held) override {
        // The event first: the deliveries a release hands over follow it.
        if (auto* events = network_.log().events; events && held != network_.scheduler().held())
            events->deliveries(held);
        network_.setHeld(held);
        // Under the real clock, deliveries on their way count as in flight only while not held, so
        // a hold can lower the count and waiters must look again.
        network_.inFlightBell().ring();
        return Done{};
    }

    // An id that cannot be parsed and one that matches no waiting delivery get the same 404. The
    // answer is written from the parsed numbers, not copied from the request.
    Outcome<std::string> deliver(std::string_view id) override {
        auto const parsed = parseMessageId(id);
        if (!parsed || !network_.scheduler().deliverNow(*parsed))
            return refusal(404, "no message " + std::string(id) + " on its way");
        return parsed->text();
    }

    Outcome<Advanced> advance(std::chrono::milliseconds by) override {
        if (!network_.clock().manual())
            return refusal(409, "the network's clock is the real one (--clock real): only a "
                                "manual clock is advanced");
        if (by.count() < 0) return refusal(400, "ms: must not be negative");
        auto const now = network_.clock().now();
        // The distance left to the clock's limit; moving by exactly this much is still allowed and
        // lands on the limit.
        auto const room = ManualClock::limit - now;
        if (by > room)
            return refusal(409, "the manual clock reads at most " + wholeMs(ManualClock::limit) +
                                    " ms (100000 days): at " + wholeMs(now) + " ms it can move " +
                                    wholeMs(room) + " ms more, not " + std::to_string(by.count()));
        auto const to = now + by;
        Advanced advanced;
        // Deliveries that come due are dealt with inside this call, so both lists are complete
        // when it returns.
        auto const done = network_.advance(to);
        for (auto const& id : done.handedOver)
            advanced.delivered.push_back(id.text());
        for (auto const& [id, reason] : done.dropped)
            advanced.dropped.push_back(DroppedView{id.text(), reason});
        // Needs no start_ subtracted: only a manual clock gets this far, and its start is 0.
        advanced.nowMs = milliseconds(network_.clock().now());
        return advanced;
    }

    std::size_t inFlight() const override { return network_.inFlight(); }
    // The wake only says that the count may have fallen, so whoever is woken has to read
    // inFlight() again.
    void whenInFlightMayFall(std::function<void()> wake) override {
        network_.inFlightBell().listen(std::move(wake));
    }
    // Nothing means that there is no event log, which a caller can tell from a log with 0 events
    // written.
    std::optional<std::uint64_t> eventsWritten() const override {
        if (!network_.log().events) return std::nullopt;
        return network_.log().events->written();
    }

private:
    ModelView modelView() const {
        auto const& model = network_.model();
        return ModelView{describeLatency(model.latency()), model.lossPercent(), model.seed()};
    }

    // Takes endpoints from 0 and gives them from 1. Settings the link does not have stay empty in
    // the view, which means that the model applies.
    static LinkView linkView(std::size_t from, std::size_t to, Network::Link const& link) {
        LinkView view{from + 1, to + 1, {}};
        if (link.latency) view.settings.latency = describeLatency(*link.latency);
        view.settings.loss = link.loss;
        view.settings.down = link.down;
        return view;
    }

    // Says that a link's own settings are set (none: it follows the model again).
    LinkView putLink(std::size_t from, std::size_t to, Network::Link const& link) {
        auto view = linkView(from, to, link);
        // For a cleared link the three settings in the event are all empty.
        if (auto* events = network_.log().events)
            events->link(view.from, view.to, view.settings.latency, view.settings.loss,
                         view.settings.down);
        return view;
    }

    // Callers rely on the lower bound as much as on the upper one, since they subtract 1
    // afterwards.
    std::optional<Refusal> unknownEndpoint(std::size_t endpoint) const {
        if (endpoint >= 1 && endpoint <= network_.endpointCount()) return std::nullopt;
        return refusal(404, "no endpoint " + std::to_string(endpoint) + " (endpoints 1 to " +
                                std::to_string(network_.endpointCount()) + ")");
    }
    // When both are unknown, only `from` is reported.
    std::optional<Refusal> unknownEndpoints(std::size_t from, std::size_t to) const {
        if (auto missing = unknownEndpoint(from)) return missing;
        return unknownEndpoint(to);
    }
    static Refusal noConnection(ConnectionId connection) {
        return refusal(404, "no connection " + std::to_string(connection) + " open");
    }

    Network& network_;
    Listener& listener_;
    // Indexed by endpoint from 0, like the network's own tables.
    std::vector<std::string> urls_;
    NetworkClock::Time start_; // the view's 0 of the real clock: the server's start
    // What was set on connections at run time, as given; those since closed are dropped when
    // the view is next made.
    mutable std::map<ConnectionId, std::vector<std::string>> connectionFaults_;
};

} // namespace

// The class is local to this file, so callers hold it only through the Steering interface.
std::unique_ptr<Steering> steerNetwork(Network& network, Listener& listener,
                                       std::vector<std::string> urls) {
    return std::make_unique<NetworkSteering>(network, listener, std::move(urls));
}

} // namespace localclient
