/*
 * Turns fault names into values, decides which may be held together, and builds the malformed
 * bytes they ask for. Text passes through parseFault, which strips the "@N" suffix and leaves the
 * rest to parseBody; the resulting Fault goes to FaultSet::add, which stores it or answers with a
 * refusal. The lookups then hand out pointers to stored faults, and the builders at the end take
 * such a fault and return whole frames or message bytes. The builders check few ranges themselves
 * and lean on the limits the parser has enforced. Failures are returned as text or an empty
 * optional, not thrown.
 */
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
// The frame kinds that take no parameter. unknown-opcode is absent because it carries a number and
// is parsed on its own.
constexpr Named frameKinds[] = {
    {"rsv1", FrameViolation::rsv1},
    {"rsv2", FrameViolation::rsv2},
    {"rsv3", FrameViolation::rsv3},
    {"masked", FrameViolation::masked},
    {"text", FrameViolation::text},
    {"orphan-continuation", FrameViolation::orphanContinuation},
    {"long-control", FrameViolation::longControl},
    {"fragmented-control", FrameViolation::fragmentedControl},
    {"oversized-length", FrameViolation::oversizedLength},
};

// Parses a fault whose "@N" is already gone, leaving `ordinal` and `given` for parseFault to fill
// in. The variant holds either the fault or the text of the error, and a partly filled Fault is
// discarded on an error.
std::variant<Fault, std::string> parseBody(std::string_view given) {
    Fault fault;
    auto const parts = split(given);
    std::string_view const name = parts.first;
    auto const rest = parts.second;
    auto const bad = [&](std::string_view why) {
        return std::string(name) + ": " + std::string(why);
    };
    if (name == "duplicate") {
        if (rest) return bad("takes no parameter");
        fault.kind = Fault::Kind::duplicate;
        return fault;
    }
    // This check comes before any use of `*rest`, so the branches below can rely on a value being
    // there, though it may be empty. A new fault with a parameter has to be listed here too, or
    // its bare name is reported as unknown.
    if (!rest) {
        if (name == "fragment" || name == "ping" || name == "stall" || name == "reset" ||
            name == "close" || name == "frame" || name == "response" || name == "opening")
            return bad("needs a parameter");
        return "unknown fault " + std::string(name) +
               " (fragment, ping, stall, reset, close, frame, response, duplicate, opening)";
    }
    std::string_view const value = *rest;
    if (name == "fragment") {
        // The minimum of 1 matters to messageFrames, whose loop would not advance with a step of
        // 0.
        auto const n = number(value, 1, std::uint64_t{1} << 32);
        if (!n) return bad("N must be a number of bytes from 1 to 4294967296");
        fault.kind = Fault::Kind::fragment;
        fault.number = *n;
        return fault;
    }
    if (name == "ping") {
        auto const [ms, bytes] = split(value);
        auto const interval = number(ms, 1, maxFaultMs);
        if (!interval) return bad("MS must be from 1 to 86400000");
        fault.kind = Fault::Kind::ping;
        fault.number = *interval;
        if (bytes) {
            // 125 bytes is the largest payload a WebSocket control frame may have. Without BYTES
            // the field keeps its default of 0 and the ping is empty.
            auto const payload = number(*bytes, 0, 125);
            if (!payload) return bad("BYTES must be from 0 to 125");
            fault.bytes = *payload;
        }
        return fault;
    }
    if (name == "stall" || name == "reset") {
        // Zero is allowed here, unlike for fragment: the cut may come before the first byte.
        auto const n = number(value, 0, std::uint64_t{1} << 62);
        if (!n) return bad("BYTES must be a number of bytes");
        fault.kind = name == "stall" ? Fault::Kind::stall : Fault::Kind::reset;
        fault.number = *n;
        return fault;
    }
    if (name == "close") {
        auto const [code, reason] = split(value);
        // The code is limited only by the two bytes it occupies in the frame, so codes that the
        // protocol reserves can be sent as well.
        auto const n = number(code, 0, 65535);
        if (!n) return bad("CODE must be from 0 to 65535");
        if (reason && reason->size() > maxCloseReason)
            return bad("REASON may have at most 123 bytes");
        fault.kind = Fault::Kind::close;
        fault.number = *n;
        fault.text = std::string(reason.value_or(""));
        return fault;
    }
    if (name == "frame") {
        fault.kind = Fault::Kind::frame;
        auto const [kind, parameter] = split(value);
        if (kind == "unknown-opcode") {
            auto const opcode = parameter ? number(*parameter, 3, 15) : std::nullopt;
            // 8, 9 and 10 are close, ping and pong, and 0 to 2 are continuation, text and binary,
            // so what remains is 3 to 7 and 11 to 15. A missing parameter is refused here too.
            if (!opcode || (*opcode >= 8 && *opcode <= 10))
                return bad("unknown-opcode:N needs an opcode no frame has: 3 to 7 or 11 to 15");
            fault.frame = FrameViolation::unknownOpcode;
            fault.number = *opcode;
            return fault;
        }
        // The whole value is compared, not just the part before the colon, so "rsv1:3" is refused
        // as an unknown kind instead of having its parameter ignored.
        for (auto const& known : frameKinds)
            if (known.name == value) {
                fault.frame = known.violation;
                return fault;
            }
        return bad("unknown KIND " + std::string(value) +
                   " (rsv1, rsv2, rsv3, masked, text, unknown-opcode:N, orphan-continuation, "
                   "long-control, fragmented-control, oversized-length)");
    }
    if (name == "response") {
        fault.kind = Fault::Kind::response;
        auto const [kind, parameter] = split(value);
        if (kind == "tag") {
            auto const tag = parameter ? number(*parameter, 0, 255) : std::nullopt;
            if (!tag) return bad("tag:N needs a tag from 0 to 255");
            fault.response = ResponseFault::tag;
            fault.number = *tag;
            return fault;
        }
        if (kind == "error") {
            fault.response = ResponseFault::error;
            // "response:error" gets the text "fault", while "response:error:" keeps an empty text,
            // since the default applies only when there is no second colon.
            fault.text = std::string(parameter.value_or("fault"));
            if (fault.text.size() > maxFaultText) return bad("TEXT may have at most 1024 bytes");
            return fault;
        }
        if (value == "short-address")
            fault.response = ResponseFault::shortAddress;
        else if (value == "long-address")
            fault.response = ResponseFault::longAddress;
        else if (value == "length-past-end")
            fault.response = ResponseFault::lengthPastEnd;
        else
            return bad("unknown KIND " + std::string(value) +
                       " (tag:N, short-address, long-address, length-past-end, error[:TEXT])");
        return fault;
    }
    if (name == "opening") {
        fault.kind = Fault::Kind::opening;
        auto const [kind, parameter] = split(value);
        if (kind == "status") {
            auto const status = parameter ? number(*parameter, 100, 599) : std::nullopt;
            // 101 is the status of a successful upgrade, so it cannot stand for a refused opening.
            if (!status || *status == 101)
                return bad("status:CODE needs an HTTP status from 100 to 599 other than 101");
            fault.opening = OpeningFault::status;
            fault.number = *status;
            return fault;
        }
        if (kind == "delay") {
            auto const ms = parameter ? number(*parameter, 0, maxFaultMs) : std::nullopt;
            if (!ms) return bad("delay:MS needs MS from 0 to 86400000");
            fault.opening = OpeningFault::delay;
            fault.number = *ms;
            return fault;
        }
        if (kind == "extension" || kind == "subprotocol") {
            if (!parameter || !headerText(*parameter))
                return bad(std::string(kind) +
                           ":TEXT needs a TEXT of printable ASCII, at most 1024 bytes");
            fault.opening =
                kind == "extension" ? OpeningFault::extension : OpeningFault::subprotocol;
            fault.text = std::string(*parameter);
            return fault;
        }
        if (value == "bad-accept")
            fault.opening = OpeningFault::badAccept;
        else if (value == "no-upgrade")
            fault.opening = OpeningFault::noUpgrade;
        else
            return bad("unknown KIND " + std::string(value) +
                       " (status:CODE, bad-accept, no-upgrade, delay:MS, extension:TEXT, "
                       "subprotocol:TEXT)");
        return fault;
    }
    return "unknown fault " + std::string(name) +
           " (fragment, ping, stall, reset, close, frame, response, duplicate, opening)";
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

// Returns the first match in the order of adding. The pointer refers into `faults_`, so a later
// add() may invalidate it; the same goes for opening() and on().
Fault const* FaultSet::find(Fault::Kind kind) const noexcept {
    for (auto const& fault : faults_)
        if (fault.kind == kind) return &fault;
    return nullptr;
}

Fault const* FaultSet::opening(OpeningFault kind) const noexcept {
    for (auto const& fault : faults_)
        if (fault.kind == Fault::Kind::opening && fault.opening == kind) return &fault;
    return nullptr;
}

bool FaultSet::changesOpening() const noexcept {
    return find(Fault::Kind::opening) != nullptr;
}

// Each slot is simply overwritten on a match, so the result is unambiguous only because add()
// refuses two faults that would fill the same slot for one ordinal.
FaultSet::OnMessage FaultSet::on(std::uint64_t ordinal) const noexcept {
    OnMessage on;
    for (auto const& fault : faults_) {
        if (!fault.oneShot() || fault.ordinal != ordinal) continue;
        switch (fault.kind) {
        case Fault::Kind::stall:
        case Fault::Kind::reset:
            on.cut = &fault;
            break;
        case Fault::Kind::close:
            on.close = &fault;
            break;
        case Fault::Kind::frame:
            on.frame = &fault;
            break;
        // Only response gets here, as oneShot() has filtered out the other kinds. A new one-shot
        // kind needs its own case, or it would be taken for a response fault.
        default:
            on.response = &fault;
            break;
        }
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

// Compares the new fault with each one held, and stores it only after the loop has found no
// conflict, so a refusal leaves the set as it was. The rules are symmetric: the order in which two
// faults are added does not change whether they go together.
std::optional<std::string> FaultSet::add(Fault fault) {
    auto const refuse = [&](Fault const& other, std::string_view why) {
        return fault.given + " cannot be set with " + other.given + ": " + std::string(why);
    };
    bool const oversized =
        fault.kind == Fault::Kind::frame && fault.frame == FrameViolation::oversizedLength;
    for (auto const& other : faults_) {
        bool const otherOversized =
            other.kind == Fault::Kind::frame && other.frame == FrameViolation::oversizedLength;
        if ((oversized && other.kind == Fault::Kind::fragment) ||
            (otherOversized && fault.kind == Fault::Kind::fragment))
            return refuse(other, "an oversized length is that of one whole frame");
        if (fault.kind == Fault::Kind::opening && other.kind == Fault::Kind::opening) {
            if (fault.opening == other.opening) return refuse(other, "the opening has one");
            bool const status =
                fault.opening == OpeningFault::status || other.opening == OpeningFault::status;
            bool const delay =
                fault.opening == OpeningFault::delay || other.opening == OpeningFault::delay;
            // A delay only postpones the answer, so it goes with a status as well as with the
            // faults of a 101 answer. Faults that alter the 101, such as bad-accept and extension,
            // may be combined with each other.
            if (status && !delay)
                return refuse(other, "an opening answered with an HTTP error has no 101 to spoil");
            continue;
        }
        if (fault.oneShot() && other.oneShot()) {
            // Faults on different messages never conflict: "close:1000@1" and "reset:0@2" can both
            // be held.
            if (fault.ordinal != other.ordinal) continue;
            auto const cutOrClose = [](Fault const& f) {
                return f.kind == Fault::Kind::stall || f.kind == Fault::Kind::reset ||
                       f.kind == Fault::Kind::close;
            };
            // stall, reset and close exclude one another on the same message. What may still be
            // combined is a frame fault with a response fault, and either of them with a stall or
            // a reset.
            if (cutOrClose(fault) && cutOrClose(other))
                return refuse(other, "a message ends in one way");
            if (fault.kind == other.kind)
                return refuse(other, "a message carries one fault of a kind");
            if (fault.kind == Fault::Kind::close || other.kind == Fault::Kind::close)
                return refuse(other, "a close frame is written instead of the message");
            continue;
        }
        // One-shot pairs and opening pairs have been settled above, so this is what keeps
        // fragment, ping and duplicate to one each.
        if (fault.kind == other.kind && !fault.oneShot()) return refuse(other, "it is set already");
    }
    faults_.push_back(std::move(fault));
    return std::nullopt;
}

// The length takes one byte up to 125, three up to 65535 and nine beyond, in network byte order: 5
// gives 05, 300 gives 7e 01 2c, and 65536 gives 7f followed by 00 00 00 00 00 01 00 00. The mask
// bit is left clear; a caller that masks has to set it.
std::string frameHeader(unsigned firstByte, std::uint64_t length) {
    std::string header;
    header += static_cast<char>(firstByte & 0xff);
    if (length < 126) {
        header += static_cast<char>(length);
    } else if (length <= 0xffff) {
        header += '\x7e';
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xff);
    } else {
        header += '\x7f';
        for (int shift = 56; shift >= 0; shift -= 8)
            header += static_cast<char>((length >> shift) & 0xff);
    }
    return header;
}

// `violation` must be null or a fault of kind frame: only its `frame` field is looked at, and that
// defaults to rsv1 in faults of other kinds. `fragment`, when given, must be at least 1. A message
// of 10 bytes with fragment 4 becomes three frames with first bytes 02, 00 and 80 and payloads of
// 4, 4 and 2 bytes.
std::vector<std::string> messageFrames(std::string_view message,
                                       std::optional<std::uint64_t> fragment,
                                       Fault const* violation) {
    constexpr unsigned fin = 0x80;
    auto const is = [&](FrameViolation v) { return violation && violation->frame == v; };
    std::vector<std::string> frames;
    // Ping frames, put before the message, which itself follows unaltered. The first breaks the
    // limit of 125 bytes on control frames by one; the second has FIN clear, which control frames
    // may not.
    if (is(FrameViolation::longControl))
        frames.push_back(frameHeader(fin | 0x9, 126) + std::string(126, 'p'));
    if (is(FrameViolation::fragmentedControl)) frames.push_back(frameHeader(0x9, 0));
    if (is(FrameViolation::oversizedLength)) {
        // The 64-bit form with its top bit set, its other bits the true length.
        std::string header("\x82\x7f", 2);
        // The protocol requires the top bit of a 64-bit length to be 0. For a message of 5 bytes
        // the length bytes are 80 00 00 00 00 00 00 05. frameHeader is not used because it would
        // choose the short form. This returns before `fragment` is considered, which is why add()
        // refuses the two together.
        std::uint64_t const length = std::uint64_t{1} << 63 | message.size();
        for (int shift = 56; shift >= 0; shift -= 8)
            header += static_cast<char>((length >> shift) & 0xff);
        frames.push_back(header + std::string(message));
        return frames;
    }
    unsigned opcode = 0x2;
    if (is(FrameViolation::text)) opcode = 0x1;
    if (is(FrameViolation::orphanContinuation)) opcode = 0x0;
    if (is(FrameViolation::unknownOpcode)) opcode = static_cast<unsigned>(violation->number);
    unsigned rsv = 0;
    if (is(FrameViolation::rsv1)) rsv = 0x40;
    if (is(FrameViolation::rsv2)) rsv = 0x20;
    if (is(FrameViolation::rsv3)) rsv = 0x10;
    // Without fragmentation the step is the whole message, so the loop runs once; the floor of 1
    // keeps the step above zero for an empty message.
    std::uint64_t const step = fragment.value_or(std::max<std::uint64_t>(message.size(), 1));
    std::size_t offset = 0;
    bool first = true;
    // The test is at the end so that an empty message still yields one frame, with FIN set and no
    // payload. A length that is a multiple of the step ends on a full frame: 8 bytes in steps of 4
    // give two frames, not a third empty one.
    do {
        auto const size =
            static_cast<std::size_t>(std::min<std::uint64_t>(step, message.size() - offset));
        bool const last = offset + size == message.size();
        // Opcode and RSV bits go on the first frame only; later ones are continuations with opcode
        // 0. With orphan-continuation the first frame has opcode 0 as well, so it continues a
        // message that was never begun.
        unsigned const byte = (last ? fin : 0) | (first ? rsv | opcode : 0x0);
        std::string frame = frameHeader(byte, size);
        if (first && is(FrameViolation::masked)) {
            // The mask bit is the top bit of the second byte in all three length forms, so it can
            // be set afterwards: 05 becomes 85, 7e becomes fe. The key must follow the length
            // directly, before the payload. Only the first frame is masked, even when the message
            // is fragmented.
            frame[1] = static_cast<char>(static_cast<unsigned char>(frame[1]) | 0x80);
            frame.append(reinterpret_cast<char const*>(faultMaskKey), 4);
            for (std::size_t i = 0; i < size; ++i)
                frame += static_cast<char>(message[offset + i] ^ faultMaskKey[i % 4]);
        } else {
            frame.append(message.substr(offset, size));
        }
        frames.push_back(std::move(frame));
        offset += size;
        first = false;
    } while (offset < message.size());
    return frames;
}

// 0x89 is FIN with the ping opcode. The frame is a valid ping only up to 125 bytes, a limit the
// parser sets and this function does not check.
std::string pingFrame(std::uint64_t bytes) {
    return frameHeader(0x89, bytes) + std::string(static_cast<std::size_t>(bytes), 'p');
}

std::string closeFrameWith(std::uint64_t code, std::string_view reason) {
    // With the two bytes of the code, 123 bytes of reason make exactly 125. The cut counts bytes,
    // so it can fall inside a UTF-8 sequence; reasons accepted by the parser already fit and are
    // not cut.
    reason = reason.substr(0, maxCloseReason);
    std::string frame = frameHeader(0x88, 2 + reason.size());
    // The code goes in network byte order: 1002 becomes 03 ea.
    frame += static_cast<char>((code >> 8) & 0xff);
    frame += static_cast<char>(code & 0xff);
    frame += reason;
    return frame;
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

// `fault` must be of kind response, since `response` defaults to tag in other faults. Depending on
// the fault, the result is an edited copy of the message or a new response that replaces it.
std::string malformedResponse(std::string_view message, Fault const& fault) {
    std::string out(message);
    switch (fault.response) {
    case ResponseFault::tag:
        // An empty message gets one byte, so that there is a tag to overwrite.
        if (out.empty()) out += '\0';
        out[0] = static_cast<char>(fault.number);
        return out;
    case ResponseFault::shortAddress:
    case ResponseFault::longAddress: {
        // A self-address response whose address is a byte short or long: the message's own
        // bytes after its tag, padded with zeros.
        std::string address(message.substr(std::min<std::size_t>(1, message.size())));
        // A longer message is truncated and a shorter one padded, so with the tag the result is
        // always 96 or 98 bytes, either side of the 97 that a 96-byte address would give.
        address.resize(fault.response == ResponseFault::shortAddress ? 95 : 97, '\0');
        return '\x02' + address;
    }
    case ResponseFault::lengthPastEnd: {
        // The message length of a received message one more than the bytes that follow it.
        bool const received = out.size() >= 10 && out[0] == '\x01';
        if (received && out[1] == '\x00') {
            writeLength(out, 2, readLength(out, 2) + 1);
            return out;
        }
        // With the flag at 1, the length at offset 2 is that of the SURB, which starts at 10, and
        // the message length comes after it. A SURB of 4 bytes puts that length at 14 to 21, so at
        // least 22 bytes are needed. Testing for 18 first keeps the subtraction below from
        // wrapping, and comparing before adding keeps a huge `surb` from overflowing the offset.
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
        // Replaces the whole message with an error response: the tag 0, then the text up to the
        // end, with no length before it.
        return '\x00' + fault.text;
    }
    return out;
}

} // namespace localclient
