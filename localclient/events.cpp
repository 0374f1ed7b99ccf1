#include "localclient/events.hpp"

#include "localclient/json_out.hpp"
#include "localclient/latency.hpp"

namespace localclient {

namespace {

// `,"name":` then the id in quotes, without a string of its own.
void appendId(std::string& out, std::string_view name, MessageId const& id) {
    out += ",\"";
    out += name;
    out += "\":\"";
    appendNumber(out, id.endpoint);
    out += '.';
    appendNumber(out, id.connection);
    out += '.';
    appendNumber(out, id.send);
    if (id.reply) out += 'r';
    out += '"';
}

} // namespace

Events::Events(int fd, std::size_t maxQueued, LogWriter& log) : start_(Clock::now()) {
    if (fd < 0) return;
    writer_.emplace(fd, maxQueued, [&log](std::size_t count) {
        log.write("localclient: " + std::to_string(count) + (count == 1 ? " event" : " events") +
                  " dropped (the events output was not taking them)\n");
    });
    writer_->holdOn(true); // until flush(): the start-up events are never dropped
}

std::string Events::begin(std::string_view name) const {
    auto const us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
    std::string line;
    line.reserve(160);
    line += "{\"t\":";
    appendNumber(line, us / 1000000);
    auto fraction = us % 1000000;
    char digits[6]; // six digits, leading zeros kept
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    line += '.';
    line.append(digits, 6);
    line += ",\"event\":\"";
    line += name;
    line += '"';
    return line;
}

void Events::listening(std::size_t endpoint, std::string_view url, std::string_view addressHex) {
    auto line = begin("listening");
    appendField(line, "endpoint", endpoint);
    appendField(line, "url", url);
    appendField(line, "address", addressHex);
    end(line);
    emit(std::move(line));
}

void Events::model(std::string_view latency, double lossPercent, std::uint64_t seed) {
    auto line = begin("model");
    appendField(line, "latency", latency);
    appendRaw(line, "loss", formatDecimal(lossPercent));
    appendField(line, "seed", seed);
    end(line);
    emit(std::move(line));
}

void Events::control(std::string_view url) {
    auto line = begin("control");
    appendField(line, "url", url);
    end(line);
    emit(std::move(line));
}

void Events::ready(std::size_t endpoints) {
    auto line = begin("ready");
    appendField(line, "endpoints", endpoints);
    end(line);
    emit(std::move(line));
}

void Events::flush() {
    if (!writer_) return;
    writer_->flush();
    writer_->holdOn(false);
}

void Events::open(std::uint64_t conn, std::size_t endpoint, std::optional<std::string_view> peer) {
    auto line = begin("open");
    appendField(line, "conn", conn);
    appendField(line, "endpoint", endpoint);
    if (peer)
        appendField(line, "peer", *peer);
    else
        appendRaw(line, "peer", "null");
    end(line);
    emit(std::move(line));
}

void Events::named(std::uint64_t conn, std::string_view name, std::string_view idPrefix) {
    auto line = begin("named");
    appendField(line, "conn", conn);
    appendField(line, "name", name);
    appendField(line, "id_prefix", idPrefix);
    end(line);
    emit(std::move(line));
}

void Events::closed(std::uint64_t conn, std::string_view reason) {
    auto line = begin("closed");
    appendField(line, "conn", conn);
    appendField(line, "reason", reason);
    end(line);
    emit(std::move(line));
}

void Events::send(std::uint64_t conn, MessageId const& id, std::optional<std::size_t> to, bool surb,
                  std::uint64_t bytes) {
    auto line = begin("send");
    appendField(line, "conn", conn);
    appendId(line, "message", id);
    if (to)
        appendField(line, "to", *to);
    else
        appendRaw(line, "to", "null");
    appendRaw(line, "surb", surb ? "true" : "false");
    appendField(line, "bytes", bytes);
    end(line);
    emit(std::move(line));
}

void Events::reply(std::uint64_t conn, MessageId const& id, std::uint64_t bytes) {
    auto line = begin("reply");
    appendField(line, "conn", conn);
    appendId(line, "message", id);
    appendField(line, "bytes", bytes);
    end(line);
    emit(std::move(line));
}

void Events::delivered(MessageId const& id, std::uint64_t conn, std::chrono::nanoseconds delay,
                       std::optional<std::chrono::nanoseconds> clock) {
    auto line = begin("delivered");
    appendId(line, "message", id);
    appendField(line, "conn", conn);
    appendRaw(line, "delay_ms", jsonMilliseconds(delay));
    if (clock) appendRaw(line, "clock_ms", jsonMilliseconds(*clock));
    end(line);
    emit(std::move(line));
}

void Events::lost(MessageId const& id, std::string_view reason) {
    auto line = begin("lost");
    appendId(line, "message", id);
    appendField(line, "reason", reason);
    end(line);
    emit(std::move(line));
}

void Events::dropped(MessageId const& id, std::string_view reason,
                     std::optional<std::uint64_t> conn) {
    auto line = begin("dropped");
    appendId(line, "message", id);
    if (conn) appendField(line, "conn", *conn);
    appendField(line, "reason", reason);
    end(line);
    emit(std::move(line));
}

void Events::error(std::uint64_t conn, std::string_view text, MessageId const& id) {
    auto line = begin("error");
    appendField(line, "conn", conn);
    appendField(line, "text", text);
    if (!id.empty()) appendId(line, "message", id);
    end(line);
    emit(std::move(line));
}

void Events::pending(MessageId const& id, std::chrono::nanoseconds dueIn) {
    auto line = begin("pending");
    appendId(line, "message", id);
    appendRaw(line, "due_in_ms", jsonMilliseconds(dueIn));
    end(line);
    emit(std::move(line));
}

void Events::link(std::size_t from, std::size_t to, std::optional<std::string_view> latency,
                  std::optional<double> lossPercent, std::optional<bool> down) {
    auto line = begin("link");
    appendField(line, "from", from);
    appendField(line, "to", to);
    if (latency) appendField(line, "latency", *latency);
    if (lossPercent) appendRaw(line, "loss", formatDecimal(*lossPercent));
    if (down) appendRaw(line, "down", *down ? "true" : "false");
    end(line);
    emit(std::move(line));
}

void Events::endpoint(std::size_t endpoint, bool up) {
    auto line = begin("endpoint");
    appendField(line, "endpoint", endpoint);
    appendRaw(line, "up", up ? "true" : "false");
    end(line);
    emit(std::move(line));
}

void Events::faults(std::optional<std::size_t> endpoint, std::optional<std::uint64_t> conn,
                    std::vector<std::string> const& givenFaults) {
    auto line = begin("faults");
    if (endpoint) appendField(line, "endpoint", *endpoint);
    if (conn) appendField(line, "conn", *conn);
    appendRaw(line, "faults", jsonStringArray(givenFaults));
    end(line);
    emit(std::move(line));
}

void Events::deliveries(bool held) {
    auto line = begin("deliveries");
    appendRaw(line, "held", held ? "true" : "false");
    end(line);
    emit(std::move(line));
}

void Events::paused(std::uint64_t conn, std::uint64_t queued) {
    auto line = begin("paused");
    appendField(line, "conn", conn);
    appendField(line, "queued", queued);
    end(line);
    emit(std::move(line));
}

void Events::resumed(std::uint64_t conn, std::uint64_t queued) {
    auto line = begin("resumed");
    appendField(line, "conn", conn);
    appendField(line, "queued", queued);
    end(line);
    emit(std::move(line));
}

void Events::fault(std::uint64_t conn, std::size_t endpoint, std::string_view fault,
                   FaultEffect const& effect) {
    auto line = begin("fault");
    appendField(line, "conn", conn);
    appendField(line, "endpoint", endpoint);
    appendField(line, "fault", fault);
    if (effect.frames) appendField(line, "frames", *effect.frames);
    if (effect.bytes) appendField(line, "bytes", *effect.bytes);
    if (effect.pinged)
        appendRaw(line, "pong_ms", effect.pong ? jsonMilliseconds(*effect.pong) : "null");
    if (effect.skipped) appendField(line, "skipped", *effect.skipped);
    end(line);
    emit(std::move(line));
}

} // namespace localclient
