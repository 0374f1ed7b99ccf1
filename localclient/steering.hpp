// What a test can make the network do while it runs: the operations behind the control API, in
// the network's own terms (endpoints 1..N, connections by number, messages by id). The control
// server turns HTTP requests into these calls and their results into answers; nothing here knows
// HTTP or JSON. What a change takes is typed and checked already (a latency parsed, a loss in
// range, faults that go together): the control API parses each value once, where it comes in.
// Every call is made on the network's thread and returns at once.
#pragma once

#include "localclient/faults.hpp"
#include "localclient/latency.hpp"
#include "localclient/surb_registry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace localclient {

// A request that cannot be carried out: the status it is answered with (400 a value out of
// range, 404 no such endpoint, connection or message, 409 not possible in the present state) and
// a text that names the field or the reason.
struct Refusal {
    int status = 409;
    std::string text;
};
struct Done {};
template <class T> using Outcome = std::variant<T, Refusal>;

// The longest reason a close frame carries beside its code (125 bytes in all).
inline constexpr std::size_t closeReasonLimit = 123;

// The delivery model in force: latency in --latency syntax, loss in percent as --loss takes it.
struct ModelView {
    std::string latency;
    double loss = 0;
    std::uint64_t seed = 0;
};

// A loss rate in percent, from 0 to 100 as --loss takes it: made only from a value in range.
class LossPercent {
public:
    static std::optional<LossPercent> of(double percent) noexcept {
        if (!(percent >= 0 && percent <= 100)) return std::nullopt; // NaN too
        return LossPercent(percent);
    }
    double value() const noexcept { return percent_; }

private:
    explicit LossPercent(double percent) noexcept : percent_(percent) {}
    double percent_;
};

// A change of a link's own settings: what it names is set, the rest stays as it was.
struct LinkChange {
    std::optional<DelayDistribution> latency;
    std::optional<LossPercent> loss;
    std::optional<bool> down;
    bool empty() const noexcept { return !latency && !loss && !down; }
};

// A link's own settings (one direction, endpoint `from` to endpoint `to`), as they are shown:
// only what was set; the rest follows the model.
struct LinkSettings {
    std::optional<std::string> latency; // --latency syntax
    std::optional<double> loss;         // percent, --loss range
    std::optional<bool> down;
};
struct LinkView {
    std::size_t from = 0;
    std::size_t to = 0;
    LinkSettings settings;
};

struct EndpointView {
    std::size_t endpoint = 0; // from 1
    std::string url;          // ws://127.0.0.1:PORT
    std::string address;      // the 96 bytes, raw
    bool up = true;
    std::vector<ConnectionId> connections; // open on it, in increasing order
    std::vector<std::string> faults;       // for connections that open on it, as given
};

// The faults set on an open connection at run time, as given.
struct ConnectionFaultsView {
    ConnectionId connection = 0;
    std::vector<std::string> faults;
};

struct NetworkView {
    bool manualClock = false;
    double nowMs = 0; // the network's clock
    ModelView model;
    bool held = false;
    std::size_t pending = 0; // messages on their way, held ones included
    std::vector<EndpointView> endpoints;
    std::vector<LinkView> links; // only those with settings of their own, by (from, to)
    std::vector<ConnectionFaultsView> connectionFaults; // open connections with some, by number
    // Open connections their clients named in the opening (?name=NAME), by number.
    std::vector<std::pair<ConnectionId, std::string>> names;
};

// A message on its way, as GET /deliveries lists it.
struct DeliveryView {
    std::string message; // its id, "1.1.1" or "1.1.1r"
    std::size_t from = 0;
    std::size_t to = 0;
    double dueInMs = 0; // on the network's clock; 0 or less once due
    bool held = false;  // came due and is being kept
};

// A due delivery an advance dropped: its id and why.
struct DroppedView {
    std::string message;
    std::string reason;
};

struct Advanced {
    double nowMs = 0;
    std::vector<std::string> delivered; // ids, in the order they were handed over
    std::vector<DroppedView> dropped;   // in the order they came due
};

class Steering {
public:
    virtual ~Steering() = default;

    virtual NetworkView network() const = 0;
    // Either or both (the caller refuses a change of neither); what is not given stays.
    virtual Outcome<ModelView> setModel(std::optional<DelayDistribution> const& latency,
                                        std::optional<LossPercent> loss) = 0;
    // A non-empty change; the link's settings after it.
    virtual Outcome<LinkView> setLink(std::size_t from, std::size_t to,
                                      LinkChange const& change) = 0;
    virtual Outcome<Done> clearLink(std::size_t from, std::size_t to) = 0;
    virtual Outcome<Done> setEndpointUp(std::size_t endpoint, bool up) = 0;
    // A code a server may send and a reason of at most closeReasonLimit bytes of UTF-8 (the
    // caller checks).
    virtual Outcome<Done> closeConnection(ConnectionId connection, std::uint16_t code,
                                          std::string const& reason) = 0;
    virtual Outcome<Done> resetConnection(ConnectionId connection) = 0;
    // Faults that go together (an empty set clears them). An endpoint's apply to connections
    // that open on it from now on, a connection's from its next message on.
    virtual Outcome<Done> setEndpointFaults(std::size_t endpoint, FaultSet faults) = 0;
    virtual Outcome<Done> setConnectionFaults(ConnectionId connection, FaultSet faults) = 0;
    // By due time, then id.
    virtual std::vector<DeliveryView> deliveries() const = 0;
    // hold (true) and release (false).
    virtual Outcome<Done> setHeld(bool held) = 0;
    // Hands message `id` over now; its id as the answer names it.
    virtual Outcome<std::string> deliver(std::string_view id) = 0;
    // Moves the manual clock (409 under the real one); returns once every delivery it handed
    // over has joined its connection's write queue.
    virtual Outcome<Advanced> advance(std::chrono::milliseconds by) = 0;
    // What is in flight now (0: quiet): requests half read, messages waiting in write queues,
    // and, under the real clock and not held, deliveries on their way.
    virtual std::size_t inFlight() const = 0;
    // Calls `wake` whenever what inFlight() counts may have fallen (a write done, a reading
    // loop that pauses, a connection gone, a delivery dropped, a change made here), so that a
    // wait for quiet looks then, never on a timer; in place of the one given before (an empty
    // function: none). `wake` only takes note and returns; it may be called on any thread.
    virtual void whenInFlightMayFall(std::function<void()> wake) = 0;
    // The event lines written so far (Events::written), every event of the calls made before
    // included; nothing without --events.
    virtual std::optional<std::uint64_t> eventsWritten() const { return std::nullopt; }
};

// The faults of a set as they were given, in the order they were added.
inline std::vector<std::string> givenFaults(FaultSet const& faults) {
    std::vector<std::string> given;
    for (auto const& fault : faults.all())
        given.push_back(fault.given);
    return given;
}

} // namespace localclient
