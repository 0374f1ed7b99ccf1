// The events for machines (--events): one JSON object per line, each with "t" (seconds since
// the start, to the microsecond, never decreasing) and "event". They are written by a thread
// of their own, as the log's lines are (see log_writer.hpp), so that a slow reader never
// stalls the server: what it cannot take is dropped, counted and said on the log ("N events
// dropped"). With the control API (--control), every line also goes to the journal it streams
// them from (GET /events), --events or not. Nothing here is called without either: the network
// and the log hold no Events then, and format nothing.
#pragma once

#include "localclient/event_journal.hpp"
#include "localclient/faults.hpp"
#include "localclient/json_out.hpp"
#include "localclient/log_writer.hpp"
#include "localclient/message_id.hpp"
#include "localclient/record_ring.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace localclient {

// Why a message did not reach a connection.
inline constexpr std::string_view noConnectionReason = "no connection open on the endpoint";
inline constexpr std::string_view recipientClosedReason = "the recipient closed";
// Why a message was lost.
inline constexpr std::string_view drawnLossReason = "drawn";
inline constexpr std::string_view linkDownReason = "the link is down";
// The close reason of the connections of an endpoint taken down.
inline constexpr std::string_view endpointDownReason = "endpoint down";

// The server's thread records each event as a small record (its kind, time, ids and numbers;
// a string it names copied once, or the rare event's whole line) into a ring of its own,
// without a lock or an allocation; the events' own thread turns the records into lines and
// writes them in batches. What may wait is counted in the bytes of the lines that the records
// make (--events-queue), as it would be were each line made at once.
class Events {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes of lines written together at most, to a descriptor that is not a pipe.
    static constexpr std::size_t batchBytes = 64 * 1024;

    // Writes to `fd`, holding at most `maxQueued` bytes of events that wait for it; drops are
    // said through `log` (a line on the log). A negative `fd`: written nowhere but the journal.
    Events(int fd, std::size_t maxQueued, LogWriter& log,
           std::chrono::milliseconds grace = LogWriter::stopGrace);
    Events(Events const&) = delete;
    Events& operator=(Events const&) = delete;
    // Writes what waits, for at most its grace, then stops; what was not written is counted
    // with the dropped events and said.
    ~Events();

    // Start-up events: written whole, blocking if need be; flush() waits until they are out.
    void listening(std::size_t endpoint, std::string_view url, std::string_view addressHex);
    void model(std::string_view latency, double lossPercent, std::uint64_t seed);
    // The control API's address (--control), and the last start-up event: the endpoints are
    // listening, and no connection has been accepted yet.
    void control(std::string_view url);
    void ready(std::size_t endpoints);
    void flush();

    void open(std::uint64_t conn, std::size_t endpoint, std::optional<std::string_view> peer);
    // A connection its client named in the opening (?name=NAME), answered 101 with `idPrefix`.
    void named(std::uint64_t conn, std::string_view name, std::string_view idPrefix);
    void closed(std::uint64_t conn, std::string_view reason);
    void send(std::uint64_t conn, MessageId const& id, std::optional<std::size_t> to, bool surb,
              std::uint64_t bytes);
    void reply(std::uint64_t conn, MessageId const& id, std::uint64_t bytes);
    // `clock`: the network's clock at the hand-over, under the manual clock only.
    void delivered(MessageId const& id, std::uint64_t conn, std::chrono::nanoseconds delay,
                   std::optional<std::chrono::nanoseconds> clock = std::nullopt);
    void lost(MessageId const& id, std::string_view reason);
    // `conn`: the connection that refused this copy (the memory budget).
    void dropped(MessageId const& id, std::string_view reason,
                 std::optional<std::uint64_t> conn = std::nullopt);
    void error(std::uint64_t conn, std::string_view text, MessageId const& id);
    void pending(MessageId const& id, std::chrono::nanoseconds dueIn);
    void fault(std::uint64_t conn, std::size_t endpoint, std::string_view fault,
               FaultEffect const& effect);

    // What a test changed while the network runs.
    void link(std::size_t from, std::size_t to, std::optional<std::string_view> latency,
              std::optional<double> lossPercent, std::optional<bool> down);
    void endpoint(std::size_t endpoint, bool up);
    void deliveries(bool held);
    // The faults set on an endpoint (`conn` empty) or a connection, after a change.
    void faults(std::optional<std::size_t> endpoint, std::optional<std::uint64_t> conn,
                std::vector<std::string> const& givenFaults);

    // Reads held and resumed (backpressure): the bytes that wait to be written to `conn`.
    void paused(std::uint64_t conn, std::uint64_t queued);
    void resumed(std::uint64_t conn, std::uint64_t queued);

    // The event lines written so far: those handed to the writer and taken by it, in the order
    // they go out (a line dropped for a full queue is not counted). A reader that has read this
    // many lines has read every event emitted before the call. Read on the network's thread,
    // where every event is emitted.
    std::uint64_t written() const noexcept { return taken_; }

    // The line's start, `{"t":…,"event":"NAME"`, and its end; public for the tests.
    std::string begin(std::string_view name) const;
    static void end(std::string& line) { line += "}\n"; }

    // Every line from now on goes to `journal` too (the start-up's included, when called
    // before them); it must outlive this.
    void journal(EventJournal* journal) { journal_.store(journal, std::memory_order_release); }

    // What the record of an event made here looks like (for the thread that writes them).
    struct Record;

private:
    // A line made whole on this thread (the rare events).
    void emit(std::string&& line);
    // An event's record, with the string it names.
    void push(Record const& record, std::string_view text = {});
    // Queues a record that makes a line of `lineBytes`; false when it was dropped.
    bool enqueue(std::size_t lineBytes, std::span<std::byte const> first,
                 std::span<std::byte const> second);
    std::uint64_t sinceStart() const;
    void run();
    bool stopRequested() const noexcept { return stopping_.load(std::memory_order_relaxed); }
    void waitWritten(std::optional<std::chrono::milliseconds> limit, std::size_t bytes);

    Clock::time_point start_;
    std::size_t maxQueued_;
    std::chrono::milliseconds grace_;
    LogWriter::DropNotice notice_;
    LineOutput output_;
    bool toOutput_; // a descriptor was given
    std::atomic<EventJournal*> journal_{nullptr};
    RecordRing ring_;
    // Bytes of lines queued so far (this thread's count) and written (or given up) so far (the
    // writer's): what waits is their difference.
    alignas(64) std::uint64_t queuedBytes_ = 0;
    std::uint64_t taken_ = 0; // events queued (not dropped) so far
    std::atomic<bool> holding_{true}; // until flush(): the start-up events are never dropped
    std::atomic<bool> stopping_{false};
    alignas(64) std::atomic<std::uint64_t> writtenBytes_{0};
    std::atomic<bool> sleeping_{false}; // the writer waits for a record
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex mutex_; // for the writer's sleep, and waits on what was written
    std::condition_variable wake_;
    std::condition_variable written_;
    std::thread thread_;
};

} // namespace localclient
