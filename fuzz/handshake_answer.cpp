// The opening handshake's answer: any bytes are accepted only when they form a valid answer
// to the key sent, and every valid answer is accepted. The end of the header is found alike
// whether the bytes are searched at once or the search resumes after a prefix.
#include "fuzz/check.hpp"
#include "fuzz/targets.hpp"
#include "platform/handshake.hpp"

#include <optional>
#include <string>
#include <vector>

namespace fuzz {

namespace {

// The key of the example in RFC 6455 §1.3 and its accept value.
constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view acceptValue = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isToken(std::string_view name) {
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    for (const char c : name) {
        const bool alnum = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && specials.find(c) == std::string_view::npos) return false;
    }
    return !name.empty();
}

// Where the header ends: just past the first empty line, or npos.
std::size_t referenceHeaderEnd(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

// Whether a whole header (through its empty line) is an answer that accepts the opening
// made with `key`: "HTTP/d.d 101" with nothing or a space and a reason after it; header lines
// "token: value" (no folding); the first Upgrade, Connection and Sec-WebSocket-Accept values,
// without surrounding blanks, equal to "websocket" and "upgrade" in any case and to the accept
// value exactly; no extension or subprotocol named.
bool isValidAnswer(std::string_view header) {
    std::vector<std::string_view> lines;
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        std::string_view line = header.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        header.remove_prefix(end + 1);
    }
    if (lines.size() < 2 || !lines.back().empty()) return false;
    const std::string_view status = lines.front();
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || !isDigit(status[5]) ||
        status[6] != '.' || !isDigit(status[7]) || status.substr(8, 4) != " 101" ||
        (status.size() > 12 && status[12] != ' ')) {
        return false;
    }
    std::optional<std::string> upgrade, connection, accept;
    bool named = false; // an extension or a subprotocol
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
        std::string_view value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string_view{} : value.substr(first);
        value = value.substr(0, value.find_last_not_of(" \t") + 1);
        const std::string name = lowered(line.substr(0, colon));
        if (name == "upgrade" && !upgrade) upgrade = lowered(value);
        if (name == "connection" && !connection) connection = lowered(value);
        if (name == "sec-websocket-accept" && !accept) accept = std::string(value);
        if ((name == "sec-websocket-extensions" || name == "sec-websocket-protocol") &&
            value.find_first_not_of(" \t,") != std::string_view::npos) {
            named = true;
        }
    }
    return upgrade == "websocket" && connection == "upgrade" && accept == acceptValue && !named;
}

} // namespace

int handshakeAnswer(const std::uint8_t* data, std::size_t size) {
    const std::string copy(bytesOf(data, size));
    const std::string_view bytes = copy;

    const std::size_t end = platform::findHeaderEnd(bytes);
    FUZZ_EXPECT(end == referenceHeaderEnd(bytes));
    // Resuming the search after a prefix that held no end finds the same end.
    const std::size_t step = bytes.size() / 16 + 1;
    for (std::size_t from = 0; from <= bytes.size(); from += step) {
        if (platform::findHeaderEnd(bytes.substr(0, from)) == std::string_view::npos) {
            FUZZ_EXPECT(platform::findHeaderEnd(bytes, from) == end);
        }
    }
    if (end == std::string_view::npos) return 0;

    const std::string_view header = bytes.substr(0, end);
    platform::HandshakeAnswer answer;
    const std::string malformed = platform::parseHandshakeAnswer(header, answer);
    bool accepted = false;
    if (malformed.empty()) {
        FUZZ_EXPECT(answer.status >= 0 && answer.status <= 999);
        for (const auto& [name, value] : answer.headers) {
            FUZZ_EXPECT(liesInside(name, header) && liesInside(value, header));
        }
        accepted = platform::acceptsOpening(answer, key);
    } else {
        FUZZ_EXPECT(malformed.rfind("websocket: malformed HTTP ", 0) == 0);
    }
    FUZZ_EXPECT(accepted == isValidAnswer(header));
    return 0;
}

} // namespace fuzz
