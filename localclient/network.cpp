#include "localclient/network.hpp"

#include "localclient/session.hpp"

#include <stdexcept>

namespace localclient {

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

std::string describeBytes(std::string_view bytes) {
    std::string out = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!bytes.empty()) out += " (" + hexPrefix(bytes) + ")";
    return out;
}

std::string describeSurb(std::optional<std::string_view> surb) {
    return surb ? "surb " + describeBytes(*surb) : "no surb";
}

Network::Answer errorAnswer(std::string_view text, bool tracing) {
    return {encodeErrorResponse(text),
            tracing ? "-> error response: \"" + std::string(text) + "\"" : std::string()};
}

std::uint64_t drawSeed(Options const& options) {
    if (options.seed) return *options.seed;
    std::uint64_t seed = 0;
    auto const bytes = randomBytes(sizeof seed);
    std::memcpy(&seed, bytes.data(), sizeof seed);
    return seed;
}

DelayDistribution latencyOf(Options const& options) {
    if (options.latency) return *options.latency;
    DelayDistribution fixed;
    fixed.first = static_cast<double>(options.delay.count());
    return fixed;
}

// The addresses of the endpoints: those given, in order, then random ones.
std::vector<std::string> addressesOf(Options const& options) {
    std::vector<std::string> addresses;
    if (options.address) addresses.push_back(*options.address);
    addresses.insert(addresses.end(), options.moreAddresses.begin(), options.moreAddresses.end());
    for (auto const& address : addresses)
        if (address.size() != addressLength)
            throw std::runtime_error("an address must be " + std::to_string(addressLength) +
                                     " bytes");
    if (addresses.size() > options.endpoints)
        throw std::runtime_error("more addresses than endpoints");
    while (addresses.size() < options.endpoints)
        addresses.push_back(randomBytes(addressLength));
    return addresses;
}

} // namespace

Network::Network(boost::asio::io_context& ioc, Options options, Log log)
    : options_(std::move(options)), log_(log), surbs_(budget_, options_.maxSurbs),
      model_(latencyOf(options_), options_.lossPercent, drawSeed(options_)),
      scheduler_(ioc, [this](Delivery&& delivery) { handOver(std::move(delivery)); }) {
    budget_ = Budget::of(options_.maxMemory, connectionCap(options_).cap);
    for (auto& address : addressesOf(options_))
        endpoints_.push_back(Endpoint{std::move(address), {}});
}

ConnectionId Network::enter(std::weak_ptr<Session> session) {
    auto const id = nextId_++;
    connections_.emplace(id, std::move(session));
    return id;
}

void Network::join(ConnectionId connection, std::size_t endpoint) {
    auto it = connections_.find(connection);
    if (it != connections_.end()) endpoints_[endpoint].connections.emplace(connection, it->second);
}

void Network::leave(ConnectionId connection, std::size_t endpoint) {
    if (connections_.erase(connection) == 0) return;
    endpoints_[endpoint].connections.erase(connection);
    surbs_.forget(connection);
    scheduler_.cancelFor(connection);
}

template <class Route>
std::optional<std::chrono::nanoseconds> Network::drawFate(ConnectionId from, Route const& route) {
    auto const fate = model_.draw();
    if (fate.dropped) {
        log_.trace(from, [&] {
            return "delivery to " + route() + " lost (--loss " +
                   formatDecimal(model_.lossPercent()) + "%)";
        });
        return std::nullopt;
    }
    if (fate.delay.count() != 0)
        log_.trace(from, [&] {
            return "delivery to " + route() + " in " + formatMilliseconds(fate.delay) + " ms";
        });
    return fate.delay;
}

Network::Decision Network::handle(ConnectionId from, std::size_t endpoint,
                                  std::shared_ptr<MessageBuffer const> request) {
    std::string_view const raw = request->view();
    return std::visit(
        Overloaded{
            [&](DecodeError const& e) -> Decision {
                log_.trace(from, [&] { return "<- malformed request: " + describeBytes(raw); });
                return errorAnswer(e.text, log_.tracing);
            },
            [&](SelfAddressRequest) -> Decision {
                log_.trace(from, "<- self-address request");
                auto const& own = endpoints_[endpoint].address;
                return Answer{encodeSelfAddressResponse(own),
                              log_.tracing
                                  ? "-> self-address response: address " + describeBytes(own)
                                  : std::string()};
            },
            [&](SendRequest const& r) { return send(from, endpoint, r, std::move(request)); },
            [&](ReplyRequest const& r) { return reply(from, endpoint, r, std::move(request)); },
        },
        decodeRequest(raw));
}

Network::Decision Network::send(ConnectionId from, std::size_t endpoint, SendRequest const& r,
                                std::shared_ptr<MessageBuffer const> buffer) {
    auto const to = endpointOf(r.recipient);
    bool const own = to == endpoint;
    auto const route = [&] {
        return own                    ? std::string("own")
               : to < endpointCount() ? "endpoint " + std::to_string(to + 1)
                                      : "other (" + hexPrefix(r.recipient) + ")";
    };
    log_.trace(from, [&] {
        return "<- send request: recipient=" + route() +
               ", surb=" + (r.withReplySurb ? "yes" : "no") + ", message " +
               describeBytes(r.message);
    });
    if (to == endpointCount()) return errorAnswer(unknownRecipientText, log_.tracing);
    auto const fate = drawFate(from, route);
    if (!fate) return ReadOn{};
    std::optional<std::string> surb;
    if (r.withReplySurb && budget_.restTaken()) // SURBs held never take the small reserve
        return errorAnswer(outOfMemoryText(options_.maxMemory), log_.tracing);
    if (r.withReplySurb) surb = surbs_.issue(from); // a reply goes back to the sender
    Delivery delivery;
    delivery.endpoint = to;
    delivery.from = from;
    auto& message = delivery.message;
    message.head = encodeReceivedHead(surb, r.message.size());
    if (log_.tracing)
        message.trace = "-> received message: " + describeSurb(surb) + ", message " +
                        describeBytes(r.message) +
                        (own ? "" : ", from " + connectionName(from, endpoint));
    message.body = r.message;
    message.bodyOwner = std::move(buffer);
    // What is sent to the own address comes back to the sending connection alone.
    if (own) delivery.connection = from;
    dispatch(*fate, std::move(delivery));
    return ReadOn{};
}

Network::Decision Network::reply(ConnectionId from, std::size_t endpoint, ReplyRequest const& r,
                                 std::shared_ptr<MessageBuffer const> buffer) {
    log_.trace(from, [&] {
        return "<- reply request: surb " + describeBytes(r.replySurb) + ", message " +
               describeBytes(r.message);
    });
    auto const holder = surbs_.redeem(r.replySurb);
    if (!holder) return errorAnswer(unknownSurbText, log_.tracing);
    auto const fate = drawFate(from, [&] { return "conn " + std::to_string(*holder); });
    if (!fate) return ReadOn{};
    Delivery delivery;
    delivery.connection = *holder;
    delivery.from = from;
    auto& message = delivery.message;
    message.head = encodeReceivedHead(std::nullopt, r.message.size());
    if (log_.tracing)
        message.trace = "-> received message: no surb, message " + describeBytes(r.message) +
                        ", reply from " + connectionName(from, endpoint);
    message.body = r.message;
    message.bodyOwner = std::move(buffer);
    dispatch(*fate, std::move(delivery));
    return ReadOn{};
}

void Network::dispatch(std::chrono::nanoseconds delay, Delivery delivery) {
    delivery.message.charge = Charge(&budget_);
    delivery.message.charge.set(queuedMessageCharge + delivery.message.head.size());
    if (delay.count() == 0) return handOver(std::move(delivery));
    scheduler_.schedule(delay, std::move(delivery));
}

void Network::handOver(Delivery&& delivery) {
    if (delivery.connection) {
        auto it = connections_.find(*delivery.connection);
        if (it == connections_.end()) return; // it closed: nothing of it is waiting
        if (auto session = it->second.lock()) session->deliver(std::move(delivery.message));
        return;
    }
    auto const& connections = endpoints_[delivery.endpoint].connections;
    if (connections.empty()) {
        if (log_.tracing)
            log_.line("[endpoint " + std::to_string(delivery.endpoint + 1) +
                      "] message from conn " + std::to_string(delivery.from) +
                      " dropped: no connection is open");
        return;
    }
    // Every recipient gets its own head and place in its queue; the body is shared.
    std::vector<std::shared_ptr<Session>> recipients;
    recipients.reserve(connections.size());
    for (auto const& [id, weak] : connections)
        if (auto session = weak.lock()) recipients.push_back(std::move(session));
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (i + 1 == recipients.size()) {
            recipients[i]->deliver(std::move(delivery.message));
            break;
        }
        auto const& original = delivery.message;
        Outgoing copy;
        copy.head = original.head;
        copy.bodyOwner = original.bodyOwner;
        copy.body = original.body;
        copy.trace = original.trace;
        copy.charge = Charge(&budget_);
        copy.charge.set(original.charge.bytes());
        recipients[i]->deliver(std::move(copy));
    }
}

std::string Network::connectionName(ConnectionId connection, std::size_t endpoint) const {
    auto name = "conn " + std::to_string(connection);
    if (endpointCount() > 1) name += " on endpoint " + std::to_string(endpoint + 1);
    return name;
}

std::size_t Network::endpointOf(std::string_view address) const {
    for (std::size_t i = 0; i < endpoints_.size(); ++i)
        if (endpoints_[i].address == address) return i;
    return endpoints_.size();
}

void Network::stop() {
    scheduler_.cancelAll();
    std::vector<std::shared_ptr<Session>> live;
    for (auto& [id, weak] : connections_)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    for (auto& session : live)
        session->end("server stopping");
}

} // namespace localclient
