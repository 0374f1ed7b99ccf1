#include "localclient/events.hpp"

#include "localclient/json_out.hpp"
#include "localclient/latency.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

namespace localclient {

namespace {

// Into memory known to have room (see Batch).
struct Raw {
    char* at;
    void put(char c) { *at++ = c; }
    void put(std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
};

// The lines of a write, made in place in a block that grows as they need.
class Batch {
public:
    std::string_view lines() const noexcept { return {block_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    void clear() noexcept { size_ = 0; }
    void shrink(std::size_t size) noexcept { size_ = size; }
    // Room for `bytes` more at the end; what was written there is kept with commit().
    char* room(std::size_t bytes) {
        if (size_ + bytes > capacity_) {
            std::size_t const capacity = std::max(2 * capacity_, size_ + bytes);
            std::unique_ptr<char[]> block(new char[capacity]);
            if (size_ > 0) std::memcpy(block.get(), block_.get(), size_);
            block_ = std::move(block);
            capacity_ = capacity;
        }
        return block_.get() + size_;
    }
    void commit(char const* end) noexcept { size_ = static_cast<std::size_t>(end - block_.get()); }

private:
    std::unique_ptr<char[]> block_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// `,"name":` then the id in quotes, without a string of its own.
template <class Sink> void putId(Sink& out, std::string_view name, MessageId const& id) {
    out.put(",\"");
    out.put(name);
    out.put("\":\"");
    putNumber(out, id.endpoint);
    out.put('.');
    putNumber(out, id.connection);
    out.put('.');
    putNumber(out, id.send);
    if (id.reply) out.put('r');
    out.put('"');
}

// `{"t":…,"event":"NAME"`, the time in microseconds since the start.
template <class Sink> void putBegin(Sink& out, std::uint64_t us, std::string_view name) {
    out.put("{\"t\":");
    putNumber(out, us / 1000000);
    if constexpr (std::is_same_v<Sink, JsonCount>) {
        out.bytes += 7; // the point and six digits
    } else {
        auto fraction = us % 1000000;
        char digits[7]; // the point and six digits, leading zeros kept
        digits[0] = '.';
        for (int i = 6; i >= 1; --i) {
            digits[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        out.put(std::string_view(digits, 7));
    }
    out.put(",\"event\":\"");
    out.put(name);
    out.put('"');
}

void appendId(std::string& out, std::string_view name, MessageId const& id) {
    JsonAppend sink{out};
    putId(sink, name, id);
}

} // namespace

// 56 bytes: with the ring's header, a cache line an event.
struct Events::Record {
    enum class Kind : std::uint8_t { line, send, reply, delivered, lost, dropped, pending };
    static constexpr std::uint8_t hasTo = 1, surb = 2, hasConn = 4, hasClock = 8, reply = 16;

    Kind kind = Kind::line;
    std::uint8_t flags = 0;
    std::uint16_t unused = 0;
    std::uint32_t endpoint = 0; // of the message's id: at most maxEndpoints
    std::uint64_t us = 0;       // its "t"
    std::uint64_t connection = 0;
    std::uint64_t sendNumber = 0;
    std::uint64_t conn = 0;
    std::uint64_t value = 0; // send: to; delivered, pending: the delay, in nanoseconds
    std::uint64_t bytes = 0; // send, reply: bytes; delivered: the clock, in nanoseconds

    bool has(std::uint8_t flag) const noexcept { return (flags & flag) != 0; }
    void set(std::uint8_t flag, bool on) noexcept {
        if (on) flags = static_cast<std::uint8_t>(flags | flag);
    }
    void setId(MessageId const& id) noexcept {
        endpoint = static_cast<std::uint32_t>(id.endpoint);
        connection = id.connection;
        sendNumber = id.send;
        set(reply, id.reply);
    }
    MessageId id() const noexcept { return {endpoint, connection, sendNumber, has(reply)}; }
    static std::uint64_t ns(std::chrono::nanoseconds t) noexcept {
        return static_cast<std::uint64_t>(t.count());
    }
    static std::chrono::nanoseconds ns(std::uint64_t bits) noexcept {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(bits));
    }
};

static_assert(sizeof(Events::Record) == 56);
static_assert(std::is_trivially_copyable_v<Events::Record>);

namespace {

using Record = Events::Record;
using Kind = Record::Kind;

// The line of a record; `text` is the string it names (the reason of `lost` and `dropped`).
template <class Sink> void putRecord(Sink& out, Record const& r, std::string_view text) {
    switch (r.kind) {
    case Kind::line:
        return;
    case Kind::send:
        putBegin(out, r.us, "send");
        putName(out, "conn");
        putNumber(out, r.conn);
        putId(out, "message", r.id());
        putName(out, "to");
        if (r.has(Record::hasTo))
            putNumber(out, r.value);
        else
            out.put("null");
        putName(out, "surb");
        out.put(r.has(Record::surb) ? "true" : "false");
        putName(out, "bytes");
        putNumber(out, r.bytes);
        break;
    case Kind::reply:
        putBegin(out, r.us, "reply");
        putName(out, "conn");
        putNumber(out, r.conn);
        putId(out, "message", r.id());
        putName(out, "bytes");
        putNumber(out, r.bytes);
        break;
    case Kind::delivered:
        putBegin(out, r.us, "delivered");
        putId(out, "message", r.id());
        putName(out, "conn");
        putNumber(out, r.conn);
        putName(out, "delay_ms");
        putMilliseconds(out, Record::ns(r.value));
        if (r.has(Record::hasClock)) {
            putName(out, "clock_ms");
            putMilliseconds(out, Record::ns(r.bytes));
        }
        break;
    case Kind::lost:
        putBegin(out, r.us, "lost");
        putId(out, "message", r.id());
        putName(out, "reason");
        putJsonString(out, text);
        break;
    case Kind::dropped:
        putBegin(out, r.us, "dropped");
        putId(out, "message", r.id());
        if (r.has(Record::hasConn)) {
            putName(out, "conn");
            putNumber(out, r.conn);
        }
        putName(out, "reason");
        putJsonString(out, text);
        break;
    case Kind::pending:
        putBegin(out, r.us, "pending");
        putId(out, "message", r.id());
        putName(out, "due_in_ms");
        putMilliseconds(out, Record::ns(r.value));
        break;
    }
    out.put("}\n");
}

// A line made whole goes behind a header of this size (its kind, then padding).
constexpr std::size_t lineHeader = 8;
// The longest line a record makes but for its string: the names and marks (under 130 bytes),
// and seven numbers of 20 digits at most.
constexpr std::size_t maxFixedLine = 320;

template <class T> std::span<std::byte const> bytesOf(T const& value) {
    return std::as_bytes(std::span<T const>(&value, 1));
}

// How long the writer, woken by an event, waits for more before it writes.
constexpr auto lingerFor = std::chrono::microseconds(500);

} // namespace

Events::Events(int fd, std::size_t maxQueued, LogWriter& log, std::chrono::milliseconds grace)
    : start_(Clock::now()), maxQueued_(maxQueued), grace_(grace),
      notice_([&log](std::size_t count) {
          log.write("localclient: " + std::to_string(count) + (count == 1 ? " event" : " events") +
                    " dropped (the events output was not taking them)\n");
      }),
      output_(fd, grace), toOutput_(fd >= 0),
      // Room for every record of the lines that may wait: an event's record takes less than
      // its line, a line made here 16 bytes more (at most 1.4 times a line of 40 bytes, the
      // shortest), and a batch's worth to spare.
      ring_(maxQueued + maxQueued / 2 + 2 * batchBytes), thread_([this] { run(); }) {}

Events::~Events() {
    waitWritten(grace_, 0);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // What was not written, with what was dropped and not said yet.
    std::uint64_t left = dropped_.load();
    for (; !ring_.front().empty(); ring_.pop())
        ++left;
    if (left > 0) notice_(left);
}

// Waits, for at most `limit` (none: for as long as it takes), until no more than `bytes` of
// lines wait.
void Events::waitWritten(std::optional<std::chrono::milliseconds> limit, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    auto const done = [&] { return queuedBytes_ - writtenBytes_.load() <= bytes; };
    if (limit)
        written_.wait_for(lock, *limit, done);
    else
        written_.wait(lock, done);
}

std::uint64_t Events::sinceStart() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
}

std::string Events::begin(std::string_view name) const {
    std::string line;
    line.reserve(160);
    JsonAppend sink{line};
    putBegin(sink, sinceStart(), name);
    return line;
}

void Events::emit(std::string&& line) {
    std::array<std::byte, lineHeader> header{};
    header[0] = static_cast<std::byte>(Kind::line);
    enqueue(line.size(), header, std::as_bytes(std::span(line.data(), line.size())));
}

void Events::push(Record const& record, std::string_view text) {
    JsonCount count;
    putRecord(count, record, text);
    enqueue(count.bytes, bytesOf(record), std::as_bytes(std::span(text.data(), text.size())));
}

bool Events::enqueue(std::size_t lineBytes, std::span<std::byte const> first,
                     std::span<std::byte const> second) {
    bool const holding = holding_.load(std::memory_order_relaxed);
    // While holding, a line waits for room, or for an empty queue when it is longer than the
    // whole queue.
    if (holding)
        waitWritten(std::nullopt, lineBytes <= maxQueued_ ? maxQueued_ - lineBytes : 0);
    std::uint64_t const waiting = queuedBytes_ - writtenBytes_.load(std::memory_order_acquire);
    if (waiting + lineBytes > maxQueued_ && !(holding && waiting == 0)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queuedBytes_ += lineBytes;
    if (!ring_.push(first, second)) {
        queuedBytes_ -= lineBytes;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ++taken_;
    // The writer sleeps only on an empty ring: records that come while it is awake are taken
    // with its next batch, without a wake-up each.
    if (sleeping_.load(std::memory_order_relaxed)) {
        {
            std::lock_guard lock(mutex_);
            sleeping_ = false;
        }
        wake_.notify_one();
    }
    return true;
}

void Events::run() {
    Batch lines;
    lines.room(batchBytes + 4096);
    std::size_t const limit = output_.batchLimit(batchBytes);
    bool wrote = false; // the last pass wrote a batch
    for (;;) {
        if (ring_.empty()) {
            if (stopRequested()) return;
            if (std::exchange(wrote, false) && !holding_.load()) {
                // While events keep coming the ring is empty only between their bursts: the
                // same moment's wait takes the next one, without a sleep to be woken from.
                std::this_thread::sleep_for(lingerFor);
                continue;
            }
            {
                // A record published as this thread goes to sleep may find it awake still and
                // wake nobody: the first wait is short, and each later one a tenth of a
                // second at most, so that none waits longer for its write.
                std::unique_lock lock(mutex_);
                sleeping_ = true;
                auto limit = std::chrono::milliseconds(1);
                while (sleeping_ && ring_.empty() && !stopRequested()) {
                    wake_.wait_for(lock, limit);
                    limit = std::chrono::milliseconds(100);
                }
                sleeping_ = false;
            }
            if (ring_.empty()) continue;
            // Woken by an event: those that follow it within a moment go in the same write,
            // for a wake-up and a write per burst rather than per event.
            if (!stopRequested() && !holding_.load()) std::this_thread::sleep_for(lingerFor);
        }
        // Whole lines up to the batch's size (at least one), made from the oldest records.
        lines.clear();
        std::size_t count = 0;
        for (auto record = ring_.front(); !record.empty(); record = ring_.front()) {
            std::size_t const before = lines.size();
            if (static_cast<Kind>(record[0]) == Kind::line) {
                auto const text = record.subspan(lineHeader);
                Raw sink{lines.room(text.size())};
                sink.put(std::string_view(reinterpret_cast<char const*>(text.data()), text.size()));
                lines.commit(sink.at);
            } else {
                Record r;
                std::memcpy(&r, record.data(), sizeof r);
                auto const text = record.subspan(sizeof r);
                // The fixed part of a line with every number at its longest, and the string
                // with every byte escaped.
                Raw sink{lines.room(maxFixedLine + 6 * text.size())};
                putRecord(sink, r,
                          std::string_view(reinterpret_cast<char const*>(text.data()), text.size()));
                lines.commit(sink.at);
            }
            if (lines.size() > limit && count > 0) {
                lines.shrink(before); // it starts the next batch
                break;
            }
            ++count;
            ring_.pop();
        }
        if (auto* journal = journal_.load(std::memory_order_acquire))
            for (std::string_view rest = lines.lines(); !rest.empty();) {
                auto const end = rest.find('\n');
                auto const line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
                journal->append(line);
                rest.remove_prefix(line.size());
            }
        bool const written =
            !toOutput_ || output_.write(lines.lines(), [this] { return stopRequested(); });
        if (!written && stopRequested()) {
            dropped_.fetch_add(count);
            return;
        }
        if (!written) dropped_.fetch_add(count);
        wrote = true;
        {
            std::lock_guard lock(mutex_);
            writtenBytes_.fetch_add(lines.size(), std::memory_order_release);
        }
        written_.notify_all();
        if (written && ring_.empty())
            if (auto const count = dropped_.exchange(0); count > 0) notice_(count);
    }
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
    waitWritten(std::nullopt, 0);
    holding_ = false;
}

void Events::open(std::uint64_t conn, std::size_t endpoint, std::optional<std::string_view> peer) {
    auto line = begin("open");
    appendField(line, "conn", conn);
    appendField(line, "endpoint", endpoint);
    // A missing peer is written as null, so the field is there in each open event; link() and
    // others leave an absent value out.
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
    Record r;
    r.kind = Kind::send;
    r.us = sinceStart();
    r.conn = conn;
    r.setId(id);
    r.set(Record::hasTo, to.has_value());
    r.value = to.value_or(0);
    r.set(Record::surb, surb);
    r.bytes = bytes;
    push(r);
}

void Events::reply(std::uint64_t conn, MessageId const& id, std::uint64_t bytes) {
    Record r;
    r.kind = Kind::reply;
    r.us = sinceStart();
    r.conn = conn;
    r.setId(id);
    r.bytes = bytes;
    push(r);
}

void Events::delivered(MessageId const& id, std::uint64_t conn, std::chrono::nanoseconds delay,
                       std::optional<std::chrono::nanoseconds> clock) {
    Record r;
    r.kind = Kind::delivered;
    r.us = sinceStart();
    r.setId(id);
    r.conn = conn;
    r.value = Record::ns(delay);
    r.set(Record::hasClock, clock.has_value());
    r.bytes = Record::ns(clock.value_or(std::chrono::nanoseconds{}));
    push(r);
}

void Events::lost(MessageId const& id, std::string_view reason) {
    Record r;
    r.kind = Kind::lost;
    r.us = sinceStart();
    r.setId(id);
    push(r, reason);
}

void Events::dropped(MessageId const& id, std::string_view reason,
                     std::optional<std::uint64_t> conn) {
    Record r;
    r.kind = Kind::dropped;
    r.us = sinceStart();
    r.setId(id);
    r.set(Record::hasConn, conn.has_value());
    r.conn = conn.value_or(0);
    push(r, reason);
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
    Record r;
    r.kind = Kind::pending;
    r.us = sinceStart();
    r.setId(id);
    r.value = Record::ns(dueIn);
    push(r);
}

// Writes the settings that were given and no others. The tests ask whether a value is present, so
// a `down` of false is still written as false.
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
