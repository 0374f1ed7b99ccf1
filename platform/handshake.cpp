/*
 * Builds a client's upgrade request and judges the server's reply, leaving all socket work to the
 * caller. One key has to serve the whole exchange: it goes into the request, and acceptsOpening
 * later derives the expected accept value from it. In between, findHeaderEnd tells when the
 * received bytes hold a complete header, and exactly that prefix is what parseHandshakeAnswer
 * takes. The parsed answer holds views, so the header text must stay alive and unchanged until the
 * answer has been checked. Malformed HTTP comes back as an error text, a well-formed refusal as
 * false.
 */
#include "handshake.hpp"

#include "random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view userAgent = "binarysend";

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string encoded(4 * ((size + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a terminating NUL after the characters it counts. It lands on
    // the string's own terminator, so the buffer needs no extra byte: 16 bytes give 4 * (18 / 3) =
    // 24 characters, 20 bytes give 28.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes,
                                        static_cast<int>(size));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes above 0x7F pass
// through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// RFC 9110 §5.6.2 token characters.
bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// When a header is repeated, the first occurrence decides and later ones are ignored. An absent
// header gives nullopt, which differs from one present with an empty value.
std::optional<std::string_view> firstValue(const HandshakeAnswer& answer, std::string_view name) {
    for (const auto& [headerName, value] : answer.headers) {
        if (equalsIgnoringCase(headerName, name)) return value;
    }
    return std::nullopt;
}

std::string quoted(std::string_view text) {
    constexpr std::size_t shown = 80;
    std::string result = "\"";
    for (const char c : text.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped along with control and non-ASCII bytes, so server
        // text cannot break the error line or imitate an escape: a carriage return shows as \x0d.
        // The limit of 80 counts input bytes, not the longer escaped output.
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            constexpr std::string_view digits = "0123456789abcdef";
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        } else {
            result += c;
        }
    }
    if (text.size() > shown) result += "...";
    return result + "\"";
}

// Splits off the next line (without its "\n" or "\r\n").
std::string_view nextLine(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a newline the whole remainder becomes the line and rest ends up empty.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

} // namespace

std::string makeHandshakeKey() {
    std::array<std::uint8_t, 16> bytes;
    fillRandom(bytes);
    return base64(bytes.data(), bytes.size());
}

std::string makeHandshakeRequest(std::string_view hostAndPort, std::string_view key) {
    std::string request = "GET / HTTP/1.1\r\nHost: ";
    request += hostAndPort;
    request += "\r\nUser-Agent: ";
    request += userAgent;
    request += "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    request += key;
    request += "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n";
    return request;
}

std::string computeAcceptValue(std::string_view key) {
    std::string input(key);
    input += acceptGuid;
    // Only SHA-1 is needed: leave out OpenSSL's configuration file and its cipher and digest
    // tables, whose loading would cost more than the whole round trip of a small file.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr);
    // SHA-1 yields 20 bytes, so the result has 28 characters; digestSize is used because the
    // buffer is sized for the largest digest.
    return base64(digest, digestSize);
}

std::size_t findHeaderEnd(std::string_view bytes, std::size_t from) {
    // An empty line is a "\n" followed by "\n" or "\r\n"; back up far enough to see one
    // that straddles the previous search's end.
    std::size_t at = from < 2 ? 0 : from - 2;
    for (;;) {
        // If "\r\n\r" was searched before and "\n" arrives, from is 3 and the search restarts at
        // 1. It finds the first "\n" there, sees "\r\n" behind it and returns 4.
        at = bytes.find('\n', at);
        if (at == std::string_view::npos) return at;
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
        ++at;
    }
}

std::string parseHandshakeAnswer(std::string_view header, HandshakeAnswer& answer) {
    // Clears what an earlier parse left, since the status is accumulated and headers are appended
    // below. After a failure the answer may be partly filled.
    answer = HandshakeAnswer{};
    std::string_view rest = header;
    const std::string_view statusLine = nextLine(rest);

    // "HTTP/1.1 101 Switching Protocols": version, a space, three digits, then a space and
    // the reason phrase, or nothing.
    const std::size_t space = statusLine.find(' ');
    const std::string_view version = statusLine.substr(0, space);
    const bool versionOk = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                           version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                           version[7] >= '0' && version[7] <= '9';
    if (space == std::string_view::npos || !versionOk) {
        return "websocket: malformed HTTP response " + quoted(statusLine);
    }
    const std::string_view code = statusLine.substr(space + 1, 3);
    // substr throws when its start lies past the end, hence the clamp: for "HTTP/1.1 10", space +
    // 4 is 12 but the size is 11. The two-digit code is then rejected by the length check.
    const std::string_view afterCode = statusLine.substr(std::min(statusLine.size(), space + 4));
    if (code.size() != 3 || (!afterCode.empty() && afterCode.front() != ' ')) {
        return "websocket: malformed HTTP status code " + quoted(statusLine.substr(space + 1));
    }
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return "websocket: malformed HTTP status code " + quoted(statusLine.substr(space + 1));
        }
        answer.status = answer.status * 10 + (c - '0');
    }

    for (;;) {
        // nextLine also returns an empty line for exhausted input, so this test must come first to
        // tell a missing terminator from the real empty line.
        if (rest.empty()) return "websocket: malformed HTTP response: header not terminated";
        const std::string_view line = nextLine(rest);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete line folding (RFC 9112 §5.2) is not accepted.
            return "websocket: malformed HTTP header line " + quoted(line);
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return "websocket: malformed HTTP header line " + quoted(line);
        }
        const std::string_view name = line.substr(0, colon);
        // A blank before the colon, as in "Upgrade : websocket", fails here because a space is no
        // token character.
        for (const char c : name) {
            if (!isTokenChar(c)) return "websocket: malformed HTTP header line " + quoted(line);
        }
        answer.headers.emplace_back(name, trim(line.substr(colon + 1)));
    }
    if (!rest.empty()) return "websocket: malformed HTTP response: bytes after the header";
    return {};
}

bool acceptsOpening(const HandshakeAnswer& answer, std::string_view key) {
    if (answer.status != 101) return false;
    const auto upgrade = firstValue(answer, "Upgrade");
    const auto connection = firstValue(answer, "Connection");
    const auto accept = firstValue(answer, "Sec-WebSocket-Accept");
    // The entire value is compared, not the elements of a comma-separated list.
    if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket")) return false;
    if (!connection || !equalsIgnoringCase(*connection, "upgrade")) return false;
    // Compared exactly, because case is significant in base64.
    if (!accept || *accept != computeAcceptValue(key)) return false;
    // No extension and no subprotocol was offered, so an answer naming one fails the opening
    // (RFC 6455 §4.1, "the client MUST _Fail the WebSocket Connection_"). A header whose value
    // holds nothing but blanks and commas names none.
    for (const auto& [name, value] : answer.headers) {
        if ((equalsIgnoringCase(name, "Sec-WebSocket-Extensions") ||
             equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) &&
            value.find_first_not_of(" \t,") != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

} // namespace platform
