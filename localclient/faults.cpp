#include "localclient/faults.hpp"

#include <algorithm>
#include <charconv>

namespace localclient {

namespace {

// Accepts plain decimal digits that fill the whole text: "7x", "-1", "+1" and " 7" all fail, as
// does a value too large for 64 bits. Both bounds are inclusive.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t min, std::uint64_t max) {
    std::uint64_t value = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min ||
        value > max)
        return std::nullopt;
    return value;
}

// The text up to the first ':' and what follows it (nothing when there is no ':').
std::pair<std::string_view, std::optional<std::string_view>> split(std::string_view text) {
    // Only the first colon separates, so later ones stay in the second part: "close:1002:a:b"
    // gives "close" and "1002:a:b", and splitting that again gives the reason "a:b". A trailing
    // colon gives an empty second part, which differs from none at all.
    auto const colon = text.find(':');
    if (colon == text.npos) return {text, std::nullopt};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// A header value a fault puts in the opening's answer: printable ASCII, not empty.
bool headerText(std::string_view text) {
    // The range excludes CR and LF, which would end the header line early, and also DEL and bytes
    // from 0x80 up. Those are negative where char is signed and above 0x7f where it is not, so the
    // test holds either way.
    return !text.empty() && text.size() <= maxFaultText &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

struct Named {
    std::string_view name;
    FrameViolation violation;
};
constexpr Named frameKinds[] = {
    {"rsv1", FrameViolation::rsv1},
    {"rsv2", FrameViolation::rsv2},
    {"rsv3", FrameViolation::rsv3},
    {"masked", FrameViolation::masked},
    {"text", FrameViolation::text},
    {"text-utf8", FrameViolation::textUtf8},
    {"text-invalid-utf8", FrameViolation::textInvalidUtf8},
    {"orphan-continuation", FrameViolation::orphanContinuation},
    {"long-control", FrameViolation::longControl},
    {"fragmented-control", FrameViolation::fragmentedControl},
    {"oversized-length", FrameViolation::oversizedLength},
};

// A kind's parameters from what follows its name (nothing: no ':' after it), or why they are
// not its parameters.
using Parsed = std::variant<Fault::Kind, std::string>;

Parsed fragmentOf(std::string_view value) {
    auto const n = number(value, 1, std::uint64_t{1} << 32);
    if (!n) return "N must be a number of bytes from 1 to 4294967296";
    return fault::Fragment{*n};
}

Parsed pingOf(std::string_view value) {
    auto const [ms, bytes] = split(value);
    auto const interval = number(ms, 1, maxFaultMs);
    if (!interval) return "MS must be from 1 to 86400000";
    fault::Ping ping{*interval, 0};
    if (bytes) {
        auto const payload = number(*bytes, 0, 125);
        if (!payload) return "BYTES must be from 0 to 125";
        ping.bytes = *payload;
    }
    return ping;
}

std::optional<std::uint64_t> cutAfter(std::string_view value) {
    return number(value, 0, std::uint64_t{1} << 62);
}

Parsed stallOf(std::string_view value) {
    auto const n = cutAfter(value);
    if (!n) return "BYTES must be a number of bytes";
    return fault::Stall{*n};
}

Parsed resetOf(std::string_view value) {
    auto const n = cutAfter(value);
    if (!n) return "BYTES must be a number of bytes";
    return fault::Reset{*n};
}

Parsed closeOf(std::string_view value) {
    auto const [code, reason] = split(value);
    auto const n = number(code, 0, 65535);
    if (!n) return "CODE must be from 0 to 65535";
    if (reason && reason->size() > maxCloseReason) return "REASON may have at most 123 bytes";
    return fault::Close{*n, std::string(reason.value_or(""))};
}

Parsed badFrameOf(std::string_view value) {
    auto const [kind, parameter] = split(value);
    if (kind == "unknown-opcode") {
        auto const opcode = parameter ? number(*parameter, 3, 15) : std::nullopt;
        if (!opcode || (*opcode >= 8 && *opcode <= 10))
            return "unknown-opcode:N needs an opcode no frame has: 3 to 7 or 11 to 15";
        return fault::BadFrame{FrameViolation::unknownOpcode, *opcode};
    }
    for (auto const& known : frameKinds)
        if (known.name == value) return fault::BadFrame{known.violation, 0};
    return "unknown KIND " + std::string(value) +
           " (rsv1, rsv2, rsv3, masked, text, text-utf8, text-invalid-utf8, unknown-opcode:N, "
           "orphan-continuation, "
           "long-control, fragmented-control, oversized-length)";
}

Parsed badResponseOf(std::string_view value) {
    auto const [kind, parameter] = split(value);
    if (kind == "tag") {
        auto const tag = parameter ? number(*parameter, 0, 255) : std::nullopt;
        if (!tag) return "tag:N needs a tag from 0 to 255";
        return fault::BadResponse{ResponseFault::tag, *tag, {}};
    }
    if (kind == "error") {
        std::string text(parameter.value_or("fault"));
        if (text.size() > maxFaultText) return "TEXT may have at most 1024 bytes";
        return fault::BadResponse{ResponseFault::error, 0, std::move(text)};
    }
    if (value == "short-address") return fault::BadResponse{ResponseFault::shortAddress, 0, {}};
    if (value == "long-address") return fault::BadResponse{ResponseFault::longAddress, 0, {}};
    if (value == "length-past-end") return fault::BadResponse{ResponseFault::lengthPastEnd, 0, {}};
    return "unknown KIND " + std::string(value) +
           " (tag:N, short-address, long-address, length-past-end, error[:TEXT])";
}

Parsed badOpeningOf(std::string_view value) {
    auto const [kind, parameter] = split(value);
    if (kind == "status") {
        auto const status = parameter ? number(*parameter, 100, 599) : std::nullopt;
        if (!status || *status == 101)
            return "status:CODE needs an HTTP status from 100 to 599 other than 101";
        return fault::BadOpening{OpeningFault::status, *status, {}};
    }
    if (kind == "delay") {
        auto const ms = parameter ? number(*parameter, 0, maxFaultMs) : std::nullopt;
        if (!ms) return "delay:MS needs MS from 0 to 86400000";
        return fault::BadOpening{OpeningFault::delay, *ms, {}};
    }
    if (kind == "extension" || kind == "subprotocol") {
        if (!parameter || !headerText(*parameter))
            return std::string(kind) + ":TEXT needs a TEXT of printable ASCII, at most 1024 bytes";
        return fault::BadOpening{kind == "extension" ? OpeningFault::extension
                                                     : OpeningFault::subprotocol,
                                 0, std::string(*parameter)};
    }
    if (value == "bad-accept") return fault::BadOpening{OpeningFault::badAccept, 0, {}};
    if (value == "no-upgrade") return fault::BadOpening{OpeningFault::noUpgrade, 0, {}};
    return "unknown KIND " + std::string(value) +
           " (status:CODE, bad-accept, no-upgrade, delay:MS, extension:TEXT, subprotocol:TEXT)";
}

// Every fault's name and its parser (none: it takes no parameter), in the order the help
// names them.
struct NamedKind {
    std::string_view name;
    Parsed (*parse)(std::string_view value);
};
constexpr NamedKind faultKinds[] = {
    {"fragment", fragmentOf},    {"ping", pingOf},       {"stall", stallOf},
    {"reset", resetOf},          {"close", closeOf},     {"frame", badFrameOf},
    {"response", badResponseOf}, {"duplicate", nullptr}, {"opening", badOpeningOf},
};

std::string unknownFault(std::string_view name) {
    std::string text = "unknown fault " + std::string(name) + " (";
    for (auto const& kind : faultKinds)
        text += std::string(kind.name) + (&kind == std::end(faultKinds) - 1 ? ")" : ", ");
    return text;
}

std::variant<Fault, std::string> parseBody(std::string_view given) {
    auto const parts = split(given); // not bound: clang 14's lambdas cannot capture bindings
    std::string_view const name = parts.first;
    auto const rest = parts.second;
    auto const* kind = std::find_if(std::begin(faultKinds), std::end(faultKinds),
                                    [&](NamedKind const& k) { return k.name == name; });
    if (kind == std::end(faultKinds)) return unknownFault(name);
    auto const bad = [&](std::string_view why) {
        return std::string(name) + ": " + std::string(why);
    };
    Fault fault;
    if (kind->parse == nullptr) {
        if (rest) return bad("takes no parameter");
        fault.kind = fault::Duplicate{};
        return fault;
    }
    if (!rest) return bad("needs a parameter");
    auto parsed = kind->parse(*rest);
    if (auto const* why = std::get_if<std::string>(&parsed)) return bad(*why);
    fault.kind = std::move(std::get<Fault::Kind>(parsed));
    return fault;
}

} // namespace

// The suffix is cut before the name is parsed, and the check that the fault may have one comes
// after, because only the parsed kind tells. For "frame:rsv1@2" the body is "frame:rsv1", the
// ordinal 2, and `given` keeps the full text.
std::variant<Fault, std::string> parseFault(std::string_view given) {
    std::string_view body = given;
    std::optional<std::uint64_t> ordinal;
    // A trailing "@N" names the message a fault on one message is for.
    if (auto const at = given.rfind('@'); at != given.npos) {
        auto const digits = given.substr(at + 1);
        // An '@' followed by anything but digits belongs to the text: "close:1000:me@home" keeps
        // its reason whole. A reason that itself ends in '@' and digits is read as having an
        // ordinal, so "close:1000:a@5" means reason "a" on message 5.
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; })) {
            ordinal = number(digits, 1, std::uint64_t{1} << 32);
            if (!ordinal) return std::string(given) + ": @N must be from 1 to 4294967296";
            body = given.substr(0, at);
        }
    }
    auto parsed = parseBody(body);
    if (auto* fault = std::get_if<Fault>(&parsed)) {
        if (ordinal && !fault->oneShot())
            return std::string(given) +
                   ": only a fault on one message (stall, reset, close, frame, response) takes @N";
        fault->ordinal = ordinal.value_or(1);
        fault->given = std::string(given);
    }
    return parsed;
}

Fault const* FaultSet::opening(OpeningFault kind) const noexcept {
    for (auto const& fault : faults_)
        if (auto const* opening = std::get_if<fault::BadOpening>(&fault.kind);
            opening && opening->what == kind)
            return &fault;
    return nullptr;
}

bool FaultSet::changesOpening() const noexcept {
    return find<fault::BadOpening>() != nullptr;
}

FaultSet::OnMessage FaultSet::on(std::uint64_t ordinal) const noexcept {
    OnMessage on;
    for (auto const& fault : faults_) {
        if (!fault.oneShot() || fault.ordinal != ordinal) continue;
        if (fault.is<fault::Stall>() || fault.is<fault::Reset>())
            on.cut = &fault;
        else if (fault.is<fault::Close>())
            on.close = &fault;
        else if (fault.is<fault::BadFrame>())
            on.frame = &fault;
        else
            on.response = &fault;
    }
    return on;
}

// Ordinals start at 1, which leaves 0 free to mean that no one-shot fault is set.
std::uint64_t FaultSet::lastOrdinal() const noexcept {
    std::uint64_t last = 0;
    for (auto const& fault : faults_)
        if (fault.oneShot()) last = std::max(last, fault.ordinal);
    return last;
}

// What goes together. A message ends in one way and carries at most one fault of a kind; a
// close frame replaces the message; an oversized length is that of one whole frame; the opening
// has at most one fault of a kind, and an HTTP error answer leaves no 101 to spoil (a delay
// goes with anything); the faults on every message are set once each.
namespace {

bool oversized(Fault const& f) {
    auto const* frame = std::get_if<fault::BadFrame>(&f.kind);
    return frame && frame->violation == FrameViolation::oversizedLength;
}

bool endsMessage(Fault const& f) {
    return f.is<fault::Stall>() || f.is<fault::Reset>() || f.is<fault::Close>();
}

// Why `fault` cannot go with `other`, or nothing.
std::optional<std::string_view> clash(Fault const& fault, Fault const& other) {
    if ((oversized(fault) && other.is<fault::Fragment>()) ||
        (oversized(other) && fault.is<fault::Fragment>()))
        return "an oversized length is that of one whole frame";
    auto const* opening = std::get_if<fault::BadOpening>(&fault.kind);
    auto const* otherOpening = std::get_if<fault::BadOpening>(&other.kind);
    if (opening && otherOpening) {
        if (opening->what == otherOpening->what) return "the opening has one";
        auto const either = [&](OpeningFault what) {
            return opening->what == what || otherOpening->what == what;
        };
        if (either(OpeningFault::status) && !either(OpeningFault::delay))
            return "an opening answered with an HTTP error has no 101 to spoil";
        return std::nullopt;
    }
    if (fault.oneShot() && other.oneShot()) {
        if (fault.ordinal != other.ordinal) return std::nullopt;
        if (endsMessage(fault) && endsMessage(other)) return "a message ends in one way";
        if (fault.kind.index() == other.kind.index())
            return "a message carries one fault of a kind";
        if (fault.is<fault::Close>() || other.is<fault::Close>())
            return "a close frame is written instead of the message";
        return std::nullopt;
    }
    if (fault.kind.index() == other.kind.index() && !fault.oneShot()) return "it is set already";
    return std::nullopt;
}

} // namespace

std::optional<std::string> FaultSet::add(Fault fault) {
    for (auto const& other : faults_)
        if (auto const why = clash(fault, other))
            return fault.given + " cannot be set with " + other.given + ": " + std::string(*why);
    faults_.push_back(std::move(fault));
    return std::nullopt;
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` of the `size` bytes that `byte` gives,
// or 0.
template <class Byte>
std::size_t utf8Sequence(Byte const& byte, std::uint64_t size, std::uint64_t at) {
    auto const c = byte(at);
    if (c < 0x80) return 1;
    std::size_t const length = c >= 0xf0 && c < 0xf5   ? 4
                               : c >= 0xe0 && c < 0xf0 ? 3
                               : c >= 0xc2 && c < 0xe0 ? 2
                                                       : 0;
    if (length == 0 || at + length > size) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(at + k) & 0xc0) != 0x80) return 0;
    if (length > 2) {
        auto const second = byte(at + 1);
        unsigned char const low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
        unsigned char const high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
        if (second < low || second > high) return 0;
    }
    return length;
}

std::size_t utf8Sequence(std::string_view text, std::size_t at) {
    return utf8Sequence([&](std::uint64_t i) { return static_cast<unsigned char>(text[i]); },
                        text.size(), at);
}

} // namespace

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto const length = utf8Sequence(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool validUtf8(std::string_view head, std::string_view body) {
    if (head.empty()) return validUtf8(body);
    if (body.empty()) return validUtf8(head);
    auto const byte = [&](std::uint64_t i) {
        return static_cast<unsigned char>(i < head.size() ? head[i] : body[i - head.size()]);
    };
    std::uint64_t const size = head.size() + body.size();
    std::uint64_t i = 0;
    // Across the head and where it meets the body, byte by byte; the rest of the body whole.
    while (i < head.size()) {
        auto const length = utf8Sequence(byte, size, i);
        if (length == 0) return false;
        i += length;
    }
    return validUtf8(body.substr(static_cast<std::size_t>(i - head.size())));
}

std::size_t makeTextPayload(std::string& bytes, FrameViolation violation) {
    std::size_t changed = 0;
    if (violation == FrameViolation::textUtf8) {
        for (std::size_t i = 0; i < bytes.size();) {
            auto const length = utf8Sequence(bytes, i);
            if (length != 0) {
                i += length;
                continue;
            }
            bytes[i++] = '?';
            ++changed;
        }
    } else if (violation == FrameViolation::textInvalidUtf8 && validUtf8(bytes)) {
        if (bytes.capacity() == bytes.size()) { // grown by the one byte, not by half again
            std::string grown;
            grown.reserve(bytes.size() + 1);
            grown.append(bytes);
            bytes.swap(grown);
        }
        bytes += '\xff';
        changed = 1;
    }
    return changed;
}

TextPayload textPayload(std::string_view message, FrameViolation violation) {
    TextPayload out{std::string(message), 0};
    out.changed = makeTextPayload(out.bytes, violation);
    return out;
}

FaultyFrames::FaultyFrames(Parts message, std::optional<std::uint64_t> fragment,
                           std::optional<fault::BadFrame> violation) noexcept
    : parts_(message), violation_(violation) {
    auto const size = messageSize();
    auto const is = [&](FrameViolation v) { return violation_ && violation_->violation == v; };
    if (is(FrameViolation::longControl) || is(FrameViolation::fragmentedControl)) prefix_ = 1;
    step_ = is(FrameViolation::oversizedLength)
                ? std::max<std::uint64_t>(size, 1)
                : fragment.value_or(std::max<std::uint64_t>(size, 1));
    data_ = size == 0 ? 1 : (size + step_ - 1) / step_;
}

FaultyFrames::Frame FaultyFrames::at(std::uint64_t index) const noexcept {
    constexpr unsigned fin = 0x80;
    auto const is = [&](FrameViolation v) { return violation_ && violation_->violation == v; };
    Frame frame;
    if (index < prefix_) {
        if (is(FrameViolation::longControl)) {
            frame.header = frameHeaderOf(fin | 0x9, 126);
            frame.size = 126;
            frame.filler = true;
        } else {
            frame.header = frameHeaderOf(0x9, 0);
        }
        return frame;
    }
    auto const size = messageSize();
    if (is(FrameViolation::oversizedLength)) {
        // The 64-bit form with its top bit set, its other bits the true length.
        frame.header = frameHeaderOf(0x82, std::uint64_t{1} << 16);
        std::uint64_t const length = std::uint64_t{1} << 63 | size;
        for (int i = 0; i < 8; ++i)
            frame.header.bytes[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
        frame.size = size;
        return frame;
    }
    unsigned opcode = 0x2;
    if (is(FrameViolation::text) || is(FrameViolation::textUtf8) ||
        is(FrameViolation::textInvalidUtf8))
        opcode = 0x1;
    if (is(FrameViolation::orphanContinuation)) opcode = 0x0;
    if (is(FrameViolation::unknownOpcode)) opcode = static_cast<unsigned>(violation_->opcode);
    unsigned rsv = 0;
    if (is(FrameViolation::rsv1)) rsv = 0x40;
    if (is(FrameViolation::rsv2)) rsv = 0x20;
    if (is(FrameViolation::rsv3)) rsv = 0x10;
    auto const data = index - prefix_;
    bool const first = data == 0;
    frame.offset = data * step_;
    frame.size = std::min(step_, size - frame.offset);
    bool const last = frame.offset + frame.size == size;
    frame.header = frameHeaderOf((last ? fin : 0) | (first ? rsv | opcode : 0x0), frame.size);
    if (first && is(FrameViolation::masked)) {
        frame.masked = true;
        frame.header.bytes[1] =
            static_cast<char>(static_cast<unsigned char>(frame.header.bytes[1]) | 0x80);
    }
    return frame;
}

std::uint64_t FaultyFrames::startOf(std::uint64_t index) const noexcept {
    if (index >= count()) return count() == 0 ? 0 : startOf(count() - 1) + at(count() - 1).bytes();
    std::uint64_t const before = prefix_ == 0 ? 0 : at(0).bytes();
    if (index < prefix_) return 0;
    auto const data = index - prefix_;
    if (data == 0) return before;
    // Every data frame before the last carries step_ bytes; only the first may be masked.
    auto const first = at(prefix_);
    std::uint64_t const full = frameHeaderOf(0x0, step_).size + step_;
    return before + first.bytes() + (data - 1) * full;
}

std::uint64_t FaultyFrames::before(std::uint64_t cut) const noexcept {
    std::uint64_t low = 0;
    std::uint64_t high = count(); // the first frame that starts at or past the cut, or none
    while (low < high) {
        auto const middle = low + (high - low) / 2;
        if (startOf(middle) >= cut)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::string_view FaultyFrames::payload(std::uint64_t offset, std::uint64_t size) const noexcept {
    auto const head = parts_[0].size();
    if (offset < head)
        return parts_[0].substr(static_cast<std::size_t>(offset),
                                static_cast<std::size_t>(std::min(size, head - offset)));
    return parts_[1].substr(static_cast<std::size_t>(offset - head),
                            static_cast<std::size_t>(size));
}

std::vector<std::string> messageFrames(std::string_view message,
                                       std::optional<std::uint64_t> fragment,
                                       fault::BadFrame const* violation) {
    // A text violation's frames carry its payload (textPayload), made here as the fault
    // player makes it: once, before the frames.
    std::string text;
    if (violation && (violation->violation == FrameViolation::textUtf8 ||
                      violation->violation == FrameViolation::textInvalidUtf8)) {
        text = message;
        makeTextPayload(text, violation->violation);
        message = text;
    }
    FaultyFrames const frames({message, {}}, fragment,
                              violation ? std::optional(*violation) : std::nullopt);
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < frames.count(); ++i) {
        auto const frame = frames.at(i);
        std::string bytes(frame.header.view());
        if (frame.filler) bytes.append(static_cast<std::size_t>(frame.size), 'p');
        if (frame.masked) bytes.append(reinterpret_cast<char const*>(faultMaskKey), 4);
        for (std::uint64_t done = 0; !frame.filler && done < frame.size;) {
            auto const piece = frames.payload(frame.offset + done, frame.size - done);
            for (std::size_t k = 0; k < piece.size(); ++k)
                bytes += frame.masked ? static_cast<char>(piece[k] ^ faultMaskKey[(done + k) % 4])
                                      : piece[k];
            done += piece.size();
        }
        out.push_back(std::move(bytes));
    }
    return out;
}

namespace {

// Reads eight bytes, most significant first; the caller must make sure that `at + 8` does not
// exceed the size. The cast to unsigned char prevents a byte from 0x80 up from being sign-extended
// over the bits already read.
std::uint64_t readLength(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The inverse of readLength, with the same precondition: it overwrites eight bytes in place and
// never grows the string.
void writeLength(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((value >> (56 - 8 * i)) & 0xff);
}

} // namespace

std::string malformedResponse(std::string_view message, fault::BadResponse const& fault) {
    std::string out(message);
    switch (fault.what) {
    case ResponseFault::tag:
        if (out.empty()) out += '\0';
        out[0] = static_cast<char>(fault.tag);
        return out;
    case ResponseFault::shortAddress:
    case ResponseFault::longAddress: {
        // A self-address response whose address is a byte short or long: the message's own
        // bytes after its tag, padded with zeros.
        std::string address(message.substr(std::min<std::size_t>(1, message.size())));
        address.resize(fault.what == ResponseFault::shortAddress ? 95 : 97, '\0');
        return '\x02' + address;
    }
    case ResponseFault::lengthPastEnd: {
        // The message length of a received message one more than the bytes that follow it.
        bool const received = out.size() >= 10 && out[0] == '\x01';
        if (received && out[1] == '\x00') {
            writeLength(out, 2, readLength(out, 2) + 1);
            return out;
        }
        if (received && out[1] == '\x01' && out.size() >= 18) {
            auto const surb = readLength(out, 2);
            if (surb <= out.size() - 18) {
                auto const at = static_cast<std::size_t>(10 + surb);
                writeLength(out, at, readLength(out, at) + 1);
                return out;
            }
        }
        // Anything else: a received message without SURB announcing one byte that is not there.
        std::string empty("\x01\x00", 2);
        empty.append(8, '\0');
        writeLength(empty, 2, 1);
        return empty;
    }
    case ResponseFault::error:
        return '\x00' + fault.text;
    }
    return out;
}

} // namespace localclient
