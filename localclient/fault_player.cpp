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

namespace {

// What a text frame's fault made of the message, for its trace line.
std::string textNote(std::string const& message, Fault const& fault) {
    auto const violation = fault.get<fault::BadFrame>().violation;
    if (violation == FrameViolation::text)
        return validUtf8(message) ? "the message is valid UTF-8"
                                  : "the message is not valid UTF-8";
    if (violation != FrameViolation::textUtf8 && violation != FrameViolation::textInvalidUtf8)
        return {};
    auto const changed = textPayload(message, violation).changed;
    if (violation == FrameViolation::textUtf8)
        return changed == 0 ? "the message is valid UTF-8 as it is"
                            : std::to_string(changed) + (changed == 1 ? " byte" : " bytes") +
                                  " of the message that break UTF-8 written as '?'";
    return changed == 0 ? "the message is not valid UTF-8 as it is"
                        : "the message is valid UTF-8: a 0xff byte after it";
}

} // namespace

FaultPlayer::FaultPlayer(FaultSet faults, boost::asio::any_io_executor const& executor,
                         Log const& log, Budget& budget, ConnectionId id, std::size_t endpoint)
    : set_(std::move(faults)), pingTimer_(executor), stallTimer_(executor), log_(log), id_(id),
      endpoint_(endpoint), framesCharge_(&budget) {}

void FaultPlayer::replace(FaultSet faults) {
    set_ = std::move(faults);
    messages_ = 0;
    pingTimer_.cancel();
    pingSent_.reset();
}

void FaultPlayer::cancelTimers() {
    pingTimer_.cancel();
    stallTimer_.cancel();
}

bool FaultPlayer::delayOpening(std::function<void()> then) {
    auto const* delay = set_.opening(OpeningFault::delay);
    if (delay == nullptr || delayed_) return false;
    delayed_ = true;
    auto const ms = delay->get<fault::BadOpening>().number;
    applied(*delay, {}, "the answer waits " + std::to_string(ms) + " ms");
    stallTimer_.expires_after(std::chrono::milliseconds(ms));
    stallTimer_.async_wait([then = std::move(then)](error_code ec) {
        if (!ec) then();
    });
    return true;
}

std::optional<FaultPlayer::Refusal> FaultPlayer::refuseOpening() const {
    auto const* status = set_.opening(OpeningFault::status);
    if (status == nullptr) return std::nullopt;
    auto const code = static_cast<unsigned>(status->get<fault::BadOpening>().number);
    std::string reason(http::obsolete_reason(http::int_to_status(code)));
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
        if (!item.empty()) items.emplace_back(item);
        if (comma == list.npos) break;
        list.remove_prefix(comma + 1);
    }
    return items;
}

std::string itemName(std::string_view item) {
    auto name = item.substr(0, item.find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

} // namespace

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
            bool const wasOffered =
                std::find(names.begin(), names.end(), itemName(item)) != names.end();
            auto& into = wasOffered ? skipped : answered;
            into += (into.empty() ? "" : ", ") + (wasOffered ? itemName(item) : item);
        }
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
    auto again = localclient::copyOf(item, budget);
    if (!again.trace.empty()) again.trace += " (again)";
    applied(*duplicate, wrote(std::nullopt, item.head.size() + item.body.size()),
            "the delivery is written twice");
    return again;
}

std::optional<FaultPlayer::CloseInstead> FaultPlayer::begin(Outgoing const& item) {
    auto const on = set_.on(++messages_);
    if (on.close) {
        auto const& close = on.close->get<fault::Close>();
        auto const frame = closeFrame(close.code, close.reason);
        applied(*on.close, wrote(1, frame.size()), "a close frame instead of the message");
        return CloseInstead{static_cast<std::uint16_t>(close.code), close.reason,
                            "fault " + on.close->given};
    }
    // A faulty message is a copy of its own.
    std::string message = item.head;
    message.append(item.body);
    if (on.response) {
        message = malformedResponse(message, on.response->get<fault::BadResponse>());
        applied(*on.response, wrote(std::nullopt, message.size()));
    }
    auto const* fragment = set_.find<fault::Fragment>();
    auto frames = messageFrames(
        message, fragment ? std::optional(fragment->get<fault::Fragment>().bytes) : std::nullopt,
        on.frame ? &on.frame->get<fault::BadFrame>() : nullptr);
    std::uint64_t total = 0;
    for (auto const& frame : frames)
        total += frame.size();
    if (fragment) applied(*fragment, wrote(frames.size(), total));
    if (on.frame) applied(*on.frame, wrote(frames.size(), total), textNote(message, *on.frame));
    if (on.cut) {
        bool const stall = on.cut->is<fault::Stall>();
        auto const after =
            stall ? on.cut->get<fault::Stall>().after : on.cut->get<fault::Reset>().after;
        std::uint64_t kept = 0;
        std::size_t count = 0;
        for (; count < frames.size() && kept < after; ++count) {
            auto const left = after - kept;
            if (frames[count].size() > left) frames[count].resize(static_cast<std::size_t>(left));
            kept += frames[count].size();
        }
        frames.resize(count);
        bool const whole = after >= total;
        std::string const whose = whole ? "the whole message (" + std::to_string(total) +
                                              " bytes), then "
                                        : "then ";
        applied(*on.cut, wrote(count, kept),
                whose + (stall ? (whole ? "nothing more: what follows waits" : "nothing more")
                               : "the connection is reset"));
        cut_ = *on.cut;
        cutWhole_ = whole;
        cutTotal_ = total;
    }
    frames_.clear();
    if (pings()) {
        for (auto& frame : frames)
            frames_.push_back(std::move(frame));
    } else { // nothing goes between them: one write
        std::string whole;
        whole.reserve(total);
        for (auto const& frame : frames)
            whole += frame;
        frames_.push_back(std::move(whole));
    }
    framesCharge_.set(total);
    return std::nullopt;
}

std::optional<std::string_view> FaultPlayer::next() {
    if (busy_) return std::nullopt;
    if (std::exchange(pingDue_, false)) {
        if (auto const* ping = set_.find<fault::Ping>()) {
            current_ = pingFrame(ping->get<fault::Ping>().bytes);
            pingSent_ = Clock::now();
            busy_ = true;
            return current_;
        }
    }
    if (frames_.empty()) return std::nullopt;
    current_ = std::move(frames_.front());
    frames_.pop_front();
    busy_ = true;
    return current_;
}

void FaultPlayer::written() {
    busy_ = false;
    current_ = std::string();
}

std::optional<FaultPlayer::After> FaultPlayer::finish() {
    framesCharge_.set(0);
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
    pingTimer_.cancel();
    stallTimer_.expires_after(writeTimeout);
    stallTimer_.async_wait([stalled = std::move(stalled)](error_code ec) {
        if (!ec) stalled();
    });
}

void FaultPlayer::armPing(std::function<void()> due) {
    auto const* ping = set_.find<fault::Ping>();
    if (ping == nullptr) return;
    pingTimer_.expires_after(std::chrono::milliseconds(ping->get<fault::Ping>().intervalMs));
    pingTimer_.async_wait([due = std::move(due)](error_code ec) {
        if (!ec) due();
    });
}

bool FaultPlayer::pingDue() {
    auto const* ping = set_.find<fault::Ping>();
    if (ping == nullptr) return false;
    if (pingSent_) {
        auto effect = wrote(1, pingFrame(ping->get<fault::Ping>().bytes).size());
        effect.pinged = true;
        applied(*ping, effect, "no pong before the next ping was due");
        pingSent_.reset();
    }
    pingDue_ = true;
    return true;
}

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
    if (log_.events) log_.events->fault(id_, endpoint_ + 1, fault.given, effect);
    log_.trace(id_, [&] {
        std::string line = "fault " + fault.given;
        std::string said;
        auto const count = [](std::uint64_t n, std::string const& what) {
            return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
        };
        if (effect.frames) said += count(*effect.frames, "frame");
        if (effect.bytes) said += (said.empty() ? "" : ", ") + count(*effect.bytes, "byte");
        if (!what.empty()) said += (said.empty() ? "" : "; ") + what;
        if (!said.empty()) line += ": " + said;
        return line;
    });
}

} // namespace localclient
