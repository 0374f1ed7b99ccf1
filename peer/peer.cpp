// localclient-peer: one party of a conversation through the local client, for trying several
// parties on one machine. It speaks the same client protocol as binarysend, to any endpoint:
//
//   localclient-peer address URL               prints the endpoint's address (192 hex digits)
//   localclient-peer send URL RECIPIENT FILE   sends FILE to RECIPIENT with a reply SURB,
//                                              prints the reply
//   localclient-peer receive URL FILE TEXT     waits for one message, writes it to FILE,
//                                              answers TEXT through the SURB that came with it
//   localclient-peer --help | --version
//
// URL is ws://HOST:PORT. A failure ends the run with "panic: TEXT" and the stack, status 2; a
// bad command line prints the usage on standard error, status 2. man/localclient-peer.1 is its
// manual page.
#include "binary/protocol.hpp"
#include "platform/failure.hpp"
#include "platform/files.hpp"
#include "platform/standard_streams.hpp"
#include "platform/websocket.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view usageText =
    "usage: localclient-peer address URL\n"
    "       localclient-peer send URL RECIPIENT FILE\n"
    "       localclient-peer receive URL FILE TEXT\n"
    "       localclient-peer --help | --version\n"
    "URL is ws://HOST:PORT; RECIPIENT is an address as 192 hex digits.\n";
// Joined at compile time, so BINARYSEND_VERSION has to be a string literal.
constexpr std::string_view versionLine = "localclient-peer " BINARYSEND_VERSION "\n";
constexpr std::string_view hexDigits = "0123456789abcdef";

// As `parseUrl` returns it, the host has no brackets around it and the port lies in 1..65535.
struct Url {
    std::string host;
    std::uint16_t port = 0;
};

// Splits the URL from both ends: the scheme off the front, the port off the back, and what remains
// is the host. `platform::fail` does not return, so each step can rely on the checks before it.
// The host itself is not checked here, and may even be empty.
Url parseUrl(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (url.substr(0, scheme.size()) != scheme)
        platform::fail("not a ws:// URL: " + std::string(url));
    std::string_view rest = url.substr(scheme.size());
    // One trailing slash is tolerated; a longer path ends up in the port text and is refused
    // there.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The last colon, because an IPv6 host has colons of its own: "[::1]:8080" splits into "[::1]"
    // and "8080", and the brackets are then dropped to leave "::1".
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) platform::fail("no port in " + std::string(url));
    std::string_view host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string_view portText = rest.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is no digit, so `end` must be checked too:
    // "80a" parses as 80 but leaves the "a". The range check has to come before the narrowing
    // below, which would turn 65537 into 1.
    if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535)
        platform::fail("invalid port in " + std::string(url));
    return {std::string(host), static_cast<std::uint16_t>(port)};
}

platform::WebSocket open(std::string_view url) {
    const Url parsed = parseUrl(url);
    return platform::openWebSocket(parsed.host, parsed.port);
}

std::string toHex(std::string_view bytes) {
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up don't become negative indexes; 0xaf gives
    // 10 and 15, hence "af".
    for (const unsigned char c : bytes) {
        out += hexDigits[c >> 4];
        out += hexDigits[c & 15];
    }
    return out;
}

std::string fromHex(std::string_view hex) {
    // The exact length is checked first, which also makes it even, so `hex[i + 1]` below stays in
    // bounds.
    if (hex.size() != 2 * protocol::selfAddressLength)
        platform::fail("an address is " + std::to_string(2 * protocol::selfAddressLength) +
                       " hex digits");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' as they are,
        // since they have it already. Both cases are therefore accepted.
        const auto high = hexDigits.find(static_cast<char>(hex[i] | 0x20));
        const auto low = hexDigits.find(static_cast<char>(hex[i + 1] | 0x20));
        if (high == std::string_view::npos || low == std::string_view::npos)
            platform::fail("not a hex digit in the address");
        // The shift binds tighter than the or: "Af" gives 10 << 4 | 15, which is 175.
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

void print(const std::string& line) {
    platform::writeStandardOutput(line + "\n");
}

// The next received message; an error response from the local client ends the run.
platform::Buffer receive(platform::WebSocket& conn) {
    platform::Buffer response = platform::receiveMessage(conn);
    const std::string_view raw = response.view();
    // An empty message has no tag to read, so it is passed on for the caller's parser to judge.
    if (!raw.empty() && static_cast<std::uint8_t>(raw[0]) == protocol::errorResponseTag)
        platform::fail("the local client answered: " + std::string(raw.substr(1)));
    return response;
}

// Takes the next message on the connection for the answer, so call it before anything else may
// arrive there. The result is a string of its own, as the response buffer ends with this function.
std::string ownAddress(platform::WebSocket& conn) {
    platform::sendBinary(conn, protocol::selfAddressRequest);
    const platform::Buffer response = receive(conn);
    return std::string(protocol::parseSelfAddressResponse(response.view()));
}

void address(std::string_view url) {
    platform::WebSocket conn = open(url);
    print(toHex(ownAddress(conn)));
}

// The recipient is decoded before connecting, so a mistyped address fails without touching the
// network. The first message to arrive after sending is taken for the reply; nothing matches it to
// the request, and there is no time limit here.
void send(std::string_view url, std::string_view recipientHex, const std::string& file) {
    const std::string recipient = fromHex(recipientHex);
    platform::WebSocket conn = open(url);
    const platform::Buffer content = platform::readFile(file.c_str());
    const std::string head = protocol::makeSendRequestHead(recipient, content.size(), true);
    // Head and contents are handed over as two pieces, which saves building a joined copy of a
    // possibly large file. Both must outlive the call below.
    const std::string_view pieces[] = {head, content.view()};
    platform::sendBinary(conn, pieces);
    print("sent " + std::to_string(content.size()) + " bytes; waiting for the reply...");
    const platform::Buffer response = receive(conn);
    print("reply: " + std::string(protocol::parseReceived(response.view()).message));
}

// Handles a single message and then returns. The connection it came in on also carries the answer,
// so it stays open throughout.
void receiveAndAnswer(std::string_view url, const std::string& file, std::string_view text) {
    platform::WebSocket conn = open(url);
    print("waiting for a message on " + std::string(url) + "...");
    const platform::Buffer response = receive(conn);
    const protocol::Received received = protocol::parseReceived(response.view());
    // Written before the SURB is checked: a message that can't be answered still ends up in the
    // file, although the run then fails.
    platform::writeFile(file.c_str(), received.message);
    print("received " + std::to_string(received.message.size()) + " bytes, written to " + file);
    if (!received.replySURB) platform::fail("the message came without a reply SURB");
    platform::sendBinary(conn, protocol::makeReplyRequest(text, *received.replySURB));
    print("answered through its reply SURB: " + std::string(text));
}

// Picks the command by its name together with its exact argument count, so "address" without a
// URL, or "--help" with something after it, gets the usage text and status 2. No arguments at all
// leave `command` empty, which takes the same branch. Failures inside a command arrive as
// exceptions and pass through to `main`.
int run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? std::string() : args[0];
    if ((command == "--help" || command == "-h") && args.size() == 1) {
        platform::writeStandardOutput(usageText);
    } else if (command == "--version" && args.size() == 1) {
        platform::writeStandardOutput(versionLine);
    } else if (command == "address" && args.size() == 2) {
        address(args[1]);
    } else if (command == "send" && args.size() == 4) {
        send(args[1], args[2], args[3]);
    } else if (command == "receive" && args.size() == 4) {
        receiveAndAnswer(args[1], args[2], args[3]);
    } else {
        // fputs needs a terminating null, which `data()` provides here only because `usageText`
        // views a whole string literal.
        std::fputs(usageText.data(), stderr);
        return 2;
    }
    return 0;
}

} // namespace

// Last stop for every exception derived from std::exception: a platform::Failure is reported as it
// is, another one is wrapped in a Failure carrying just its text, so both give the same kind of
// report and status 2. The stream setup stands inside the try block so that its own failure is
// reported too.
int main(int argc, char** argv) {
    try {
        platform::openClosedStandardStreams();
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const platform::Failure& failure) {
        platform::writeFailureReport(failure);
        return 2;
    } catch (const std::exception& unexpected) {
        platform::writeFailureReport(platform::Failure(unexpected.what(), {}));
        return 2;
    }
}
