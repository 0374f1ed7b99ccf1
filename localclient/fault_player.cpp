/*
 * Plays a set of faults on one connection: it delays, refuses or alters the opening answer, and
 * then turns each outgoing message into faulty frames, a close frame or a cut. For a message,
 * begin() prepares the frames, next() hands out one batch at a time, written() must follow each
 * write before next() gives another, and finish() frees what was held and tells of a cut. Pings
 * run beside this through armPing(), pingDue() and pong(), and share next() and its busy flag with
 * the message batches. What the frames hold is charged to the budget throughout, and faults are
 * reported through applied().
 */
#include "localclient/fault_player.hpp"

#include "localclient/events.hpp"
#include "localclient/server_frames.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace localclient {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

FaultPlayer::FaultPlayer(FaultSet faults, boost::asio::any_io_executor const& executor,
                         Log const& log, Budget& budget, ConnectionId id, std::size_t endpoint)
    : set_(std::move(faults)), pingTimer_(executor), stallTimer_(executor), log_(log),
      budget_(budget), id_(id), endpoint_(endpoint), framesCharge_(&budget) {}

// A message already begun goes on as it was: its frames and its cut are kept apart from the set.
void FaultPlayer::replace(FaultSet faults) {
    set_ = std::move(faults);
    // Counting restarts, so the next message is number 1 for the new faults.
    messages_ = 0;
    // The old interval ends here; pings of the new set start only when armPing() is called again.
    pingTimer_.cancel();
    // A pong that still answers the old ping is then ignored by pong().
    pingSent_.reset();
}

void FaultPlayer::cancelTimers() {
    pingTimer_.cancel();
    stallTimer_.cancel();
}

// True means that the caller must hold its answer until `then` runs; false means go on at once.
// The delay is spent only once, so a second call, made when `then` resumes the opening, returns
// false.
bool FaultPlayer::delayOpening(std::function<void()> then) {
    auto const* delay = set_.opening(OpeningFault::delay);
    if (delay == nullptr || delayed_) return false;
    delayed_ = true;
    auto const ms = delay->get<fault::BadOpening>().number;
    applied(*delay, {}, "the answer waits " + std::to_string(ms) + " ms");
    stallTimer_.expires_after(std::chrono::milliseconds(ms));
    stallTimer_.async_wait([then = std::move(then)](error_code ec) {
        // A cancelled wait completes with an error, so after cancelTimers() the opening is not
        // resumed.
        if (!ec) then();
    });
    return true;
}

std::optional<FaultPlayer::Refusal> FaultPlayer::refuseOpening() const {
    auto const* status = set_.opening(OpeningFault::status);
    if (status == nullptr) return std::nullopt;
    auto const code = static_cast<unsigned>(status->get<fault::BadOpening>().number);
    std::string reason(http::obsolete_reason(http::int_to_status(code)));
    // Beast gives a text starting with '<' for a status it does not know: 404 becomes "Not Found",
    // while 599 becomes "Fault".
    if (reason.empty() || reason.front() == '<') reason = "Fault";
    applied(*status, {}, "answered " + std::to_string(code));
    return Refusal{static_cast<int>(code), std::move(reason), "fault " + status->given};
}

namespace {

// The items of a header list (`a; x=1, b`), trimmed, and an item's name (`a`), in lower case.
std::vector<std::string> listItems(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        auto const comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Empty items are dropped: "a; x=1, , b" gives "a; x=1" and "b".
        if (!item.empty()) items.emplace_back(item);
        if (comma == list.npos) break;
        list.remove_prefix(comma + 1);
    }
    return items;
}

std::string itemName(std::string_view item) {
    auto name = item.substr(0, item.find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Only ASCII letters are lowered, whatever the locale, so that names compare equal regardless
    // of case: "Foo; x=1" gives "foo".
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

} // namespace

// Changes an answer that is otherwise complete. The faults are independent, so several may alter
// the same response, each reported on its own.
void FaultPlayer::spoilOpening(boost::beast::websocket::response_type& response,
                               std::string_view offered) const {
    if (auto const* fault = set_.opening(OpeningFault::badAccept)) {
        // A well-formed value, of another key.
        response.set(http::field::sec_websocket_accept, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        applied(*fault, {}, "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    }
    if (auto const* fault = set_.opening(OpeningFault::noUpgrade)) {
        response.erase(http::field::upgrade);
        applied(*fault, {}, "no Upgrade header");
    }
    if (auto const* fault = set_.opening(OpeningFault::extension)) {
        std::vector<std::string> names;
        for (auto const& item : listItems(offered))
            names.push_back(itemName(item));
        std::string answered;
        std::string skipped;
        for (auto const& item : listItems(fault->get<fault::BadOpening>().text)) {
            // An extension the client offered would be a legitimate answer and no fault, so it is
            // left out. With "foo" offered and a fault text of "foo, bar; x=1", `answered` is
            // "bar; x=1" and `skipped` is "foo".
            bool const wasOffered =
                std::find(names.begin(), names.end(), itemName(item)) != names.end();
            auto& into = wasOffered ? skipped : answered;
            into += (into.empty() ? "" : ", ") + (wasOffered ? itemName(item) : item);
        }
        // When every item was offered, the response keeps the extensions header it had, if any.
        if (!answered.empty()) response.set(http::field::sec_websocket_extensions, answered);
        FaultEffect effect;
        std::string what;
        if (!skipped.empty()) {
            effect.skipped = "the client offered " + skipped + ": not answered with it";
            what = *effect.skipped;
        }
        if (!answered.empty())
            what = "Sec-WebSocket-Extensions: " + answered + (what.empty() ? "" : "; " + what);
        applied(*fault, effect, what);
    }
    if (auto const* fault = set_.opening(OpeningFault::subprotocol)) {
        auto const& text = fault->get<fault::BadOpening>().text;
        response.set(http::field::sec_websocket_protocol, text);
        applied(*fault, {}, "Sec-WebSocket-Protocol: " + text);
    }
}

std::optional<Outgoing> FaultPlayer::copyOf(Outgoing const& item, Budget& budget) const {
    auto const* duplicate = set_.find<fault::Duplicate>();
    if (duplicate == nullptr) return std::nullopt;
    // Qualified because this method's own name hides the free function.
    auto again = localclient::copyOf(item, budget);
    if (!again.trace.empty()) again.trace += " (again)";
    // No frame count is given: the copy has not been cut into frames here.
    applied(*duplicate, wrote(std::nullopt, item.head.size() + item.body.size()),
            "the delivery is written twice");
    return again;
}

// Returns what to close with when the message must not be written, or nothing when its frames are
// ready for next(). The frames refer to `item`, which must stay in place until finish().
std::optional<FaultPlayer::CloseInstead> FaultPlayer::begin(Outgoing const& item) {
    // Counted before the lookup, so the first message is number 1; one replaced by a close counts
    // too.
    auto const on = set_.on(++messages_);
    if (on.close) {
        auto const& close = on.close->get<fault::Close>();
        auto const frame = closeFrame(close.code, close.reason);
        applied(*on.close, wrote(1, frame.size()), "a close frame instead of the message");
        return CloseInstead{static_cast<std::uint16_t>(close.code), close.reason,
                            "fault " + on.close->given};
    }
    // The frames are made from the message where it lies, in batches as they are written; a
    // response fault's message is a copy of its own, and so is a text fault's payload when it
    // differs from the message. What that holds is asked of the budget first, as any message's
    // bytes are: the copy, and the batch (a masked first frame in it whole).
    copy_.reset();
    std::uint64_t const size = item.head.size() + item.body.size();
    auto const* fragment = set_.find<fault::Fragment>();
    auto const fragmentBytes =
        fragment ? std::optional(fragment->get<fault::Fragment>().bytes) : std::nullopt;
    auto const violation =
        on.frame ? std::optional(on.frame->get<fault::BadFrame>()) : std::nullopt;
    auto const is = [&](FrameViolation v) { return violation && violation->violation == v; };
    bool const masked = is(FrameViolation::masked);
    // A text fault that changes the message sends a payload of its own, made once: of the
    // message here, or of a response fault's copy in place. Whether it changes a message
    // that is its own is told without a copy.
    bool const text = is(FrameViolation::textUtf8) || is(FrameViolation::textInvalidUtf8);
    // A response fault changes the message first, so its validity is not judged here but later, on
    // the copy.
    bool const valid =
        !on.response && (text || is(FrameViolation::text)) && validUtf8(item.head, item.body);
    // A copy is needed only when the message is not yet what the fault wants: invalid for
    // textUtf8, valid for textInvalidUtf8.
    bool const textCopy = text && !on.response && (is(FrameViolation::textUtf8) ? !valid : valid);
    // The one byte more is for the 0xff that may be added: a valid message of 10 bytes asks for
    // 11. A response fault's copy is counted apart, leaving just that byte.
    std::uint64_t const textBytes = textCopy ? size + 1 : text ? 1 : 0;
    // A message of 1000 bytes asks for 1256; a large one is capped, as its long payloads are
    // written from where they lie.
    std::uint64_t const batch =
        std::min<std::uint64_t>(size + 256, frameBatchBound + frameBatchCopyBelow);
    // A response fault's copy is made from the message whole (a copy itself, but for a head
    // alone) and is the message with one thing wrong.
    std::uint64_t const copy = item.body.empty() ? size : 2 * size;
    // Masked payloads are made in the staging block, so a first frame's worth is added: 100 bytes
    // for a message of 1000 in fragments of 100.
    std::uint64_t const asked = (on.response ? copy + maxFaultText + 2 : 0) + textBytes +
                                (masked ? std::min(size, fragmentBytes.value_or(size)) : 0) + batch;
    // An upper estimate, set before anything is allocated; charge() replaces it at the end with
    // what is really held.
    framesCharge_.set(asked);
    if (budget_.exceededFor(size)) {
        // Nothing was copied yet, so the whole estimate is given back. 1013 is the WebSocket code
        // for "try again later".
        framesCharge_.set(0);
        return CloseInstead{1013, outOfMemoryText(budget_.limit), outOfMemoryExplained(budget_)};
    }
    FaultyFrames::Parts parts{item.head, item.body};
    if (on.response) {
        auto const& fault = on.response->get<fault::BadResponse>();
        if (item.body.empty()) {
            copy_ = malformedResponse(item.head, fault);
        } else {
            // The fault needs the message in one piece. This temporary and the result are why
            // twice the size was asked for.
            std::string whole = item.head;
            whole.append(item.body);
            copy_ = malformedResponse(whole, fault);
        }
        // These are the bytes of the spoilt message itself, not of its frames, which do not exist
        // yet.
        applied(*on.response, wrote(std::nullopt, copy_->size()));
    } else if (textCopy) {
        copy_.emplace();
        // Room for the 0xff byte as well, so that adding it does not reallocate.
        copy_->reserve(static_cast<std::size_t>(size) + 1);
        copy_->append(item.head).append(item.body);
    }
    // What a text frame's fault made of the message, for its trace line.
    std::string note;
    if (is(FrameViolation::text)) {
        note = (copy_ ? validUtf8(*copy_) : valid) ? "the message is valid UTF-8"
                                                   : "the message is not valid UTF-8";
    } else if (text) {
        // Without a copy the message already suits the fault, so nothing changes. A response
        // fault's copy is altered in place, after its own fault was applied.
        auto const changed = copy_ ? makeTextPayload(*copy_, violation->violation) : 0;
        if (is(FrameViolation::textUtf8))
            note = changed == 0 ? "the message is valid UTF-8 as it is"
                                : std::to_string(changed) + (changed == 1 ? " byte" : " bytes") +
                                      " of the message that break UTF-8 written as '?'";
        else
            note = changed == 0 ? "the message is not valid UTF-8 as it is"
                                : "the message is valid UTF-8: a 0xff byte after it";
    }
    // From here the frames refer to the copy, which must not be changed or freed before them.
    if (copy_) parts = {*copy_, {}};
    frames_.emplace(parts, fragmentBytes, violation);
    nextFrame_ = 0;
    auto const count = frames_->count();
    auto const total = frames_->bytes();
    // The full length means no cut.
    cutAt_ = total;
    if (fragment) applied(*fragment, wrote(count, total));
    if (on.frame) applied(*on.frame, wrote(count, total), note);
    if (on.cut) {
        bool const stall = on.cut->is<fault::Stall>();
        auto const after =
            stall ? on.cut->get<fault::Stall>().after : on.cut->get<fault::Reset>().after;
        // Counted in bytes of the frames. Of 1200 bytes, a cut after 100 stops at 100, and one
        // after 5000 stops at 1200 and counts as whole.
        cutAt_ = std::min(after, total);
        bool const whole = after >= total;
        std::string const whose = whole ? "the whole message (" + std::to_string(total) +
                                              " bytes), then "
                                        : "then ";
        applied(*on.cut, wrote(frames_->before(cutAt_), cutAt_),
                whose + (stall ? (whole ? "nothing more: what follows waits" : "nothing more")
                               : "the connection is reset"));
        // Kept for finish(), which tells the caller to stall or reset once the bytes before the
        // cut are out.
        cut_ = *on.cut;
        cutWhole_ = whole;
        cutTotal_ = total;
    }
    charge();
    return std::nullopt;
}

void FaultPlayer::charge() noexcept {
    framesCharge_.set((copy_ ? copy_->capacity() : 0) + batch_.held());
}

// Null means either that a write is under way or that there is nothing to write now. The buffers
// returned must stay untouched until written().
FaultPlayer::Buffers const* FaultPlayer::next() {
    if (busy_) return nullptr;
    // A ping goes between batches, which end with a whole frame.
    if (std::exchange(pingDue_, false)) {
        // Looked up again because the faults may have been replaced since the ping came due; the
        // request is then dropped.
        if (auto const* ping = set_.find<fault::Ping>()) {
            ping_ = pingFrame(ping->get<fault::Ping>().bytes);
            pingBuffers_.assign(1, boost::asio::buffer(ping_));
            // Taken at the hand-over, so the pong's delay includes the time the ping takes to be
            // written.
            pingSent_ = Clock::now();
            busy_ = true;
            return &pingBuffers_;
        }
    }
    if (!frames_ || nextFrame_ >= frames_->count()) return nullptr;
    // Once the cut is reached, build() returns the frame count, so the next call finds no frames
    // left.
    nextFrame_ = batch_.build(*frames_, nextFrame_, cutAt_);
    charge();
    // A cut at byte 0 makes an empty batch; there is no write to wait for, so busy_ stays clear.
    if (batch_.buffers().empty()) return nullptr;
    busy_ = true;
    return &batch_.buffers();
}

// The batch is left as it is, since the next build() clears it and can reuse its memory.
void FaultPlayer::written() {
    busy_ = false;
    ping_.clear();
}

// To be called when no write still uses the buffers. The result is empty unless the message was
// cut.
std::optional<FaultPlayer::After> FaultPlayer::finish() {
    // The frames go before the copy they may refer to.
    frames_.reset();
    copy_.reset();
    // A new batch rather than clear(), which would keep the capacity while the charge drops to
    // zero.
    batch_ = FaultyFrameBatch();
    framesCharge_.set(0);
    // Taken out, so that a cut is told once and does not carry over to the next message.
    auto const cut = std::exchange(cut_, std::nullopt);
    if (!cut) return std::nullopt;
    if (auto const* reset = std::get_if<fault::Reset>(&cut->kind))
        return After{true,
                     "fault " + cut->given + ": reset after " +
                         (cutWhole_ ? "a whole message (" + std::to_string(cutTotal_) + " bytes)"
                                    : std::to_string(reset->after) + " bytes of a message"),
                     cutWhole_};
    return After{false, cut->given, cutWhole_};
}

void FaultPlayer::stall(std::function<void()> stalled, std::chrono::nanoseconds writeTimeout) {
    // No further ping may come due, as nothing more is to be sent.
    pingTimer_.cancel();
    // The timer is shared with delayOpening(); setting it anew cancels any wait still pending on
    // it.
    stallTimer_.expires_after(writeTimeout);
    stallTimer_.async_wait([stalled = std::move(stalled)](error_code ec) {
        if (!ec) stalled();
    });
}

// Arms a single wait: `due` runs once, and the next ping needs another call. Arming again cancels
// the wait before it.
void FaultPlayer::armPing(std::function<void()> due) {
    auto const* ping = set_.find<fault::Ping>();
    if (ping == nullptr) return;
    pingTimer_.expires_after(std::chrono::milliseconds(ping->get<fault::Ping>().intervalMs));
    pingTimer_.async_wait([due = std::move(due)](error_code ec) {
        if (!ec) due();
    });
}

// True asks the caller to write through next(). If a batch is under way the ping waits for it, and
// one that comes due again meanwhile is merged with it.
bool FaultPlayer::pingDue() {
    auto const* ping = set_.find<fault::Ping>();
    if (ping == nullptr) return false;
    // The earlier ping was written but not answered; it is reported now, without a pong time,
    // before the new one takes its place.
    if (pingSent_) {
        auto effect = wrote(1, pingFrame(ping->get<fault::Ping>().bytes).size());
        effect.pinged = true;
        applied(*ping, effect, "no pong before the next ping was due");
        pingSent_.reset();
    }
    pingDue_ = true;
    return true;
}

// Only the first pong after a ping is measured; later or unasked ones find pingSent_ empty and are
// ignored.
void FaultPlayer::pong() {
    if (!pingSent_) return;
    auto const* ping = set_.find<fault::Ping>();
    if (ping == nullptr) return;
    auto effect = wrote(1, pingFrame(ping->get<fault::Ping>().bytes).size());
    effect.pinged = true;
    effect.pong = Clock::now() - *pingSent_;
    pingSent_.reset();
    applied(*ping, effect, "pong after " + jsonMilliseconds(*effect.pong) + " ms");
}

void FaultPlayer::applied(Fault const& fault, FaultEffect const& effect,
                          std::string const& what) const {
    // Endpoints are counted from 0 here and from 1 in the events: endpoint 0 is reported as 1.
    if (log_.events) log_.events->fault(id_, endpoint_ + 1, fault.given, effect);
    log_.trace(id_, [&] {
        std::string line = "fault " + fault.given;
        std::string said;
        auto const count = [](std::uint64_t n, std::string const& what) {
            return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
        };
        // Absent parts leave no stray separator: 1 frame and 40 bytes with a text give "1 frame,
        // 40 bytes; text", and a text alone just "text".
        if (effect.frames) said += count(*effect.frames, "frame");
        if (effect.bytes) said += (said.empty() ? "" : ", ") + count(*effect.bytes, "byte");
        if (!what.empty()) said += (said.empty() ? "" : "; ") + what;
        if (!said.empty()) line += ": " + said;
        return line;
    });
}

} // namespace localclient
