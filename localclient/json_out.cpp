/*
 * Builds JSON text by appending to a string the caller owns. Text values pass through one escaping
 * routine, which yields valid UTF-8 whatever bytes come in. The field writers start with a comma,
 * so an object must already hold its first member when they are called. Names and raw JSON are
 * copied unescaped and must be well formed already.
 */
#include "localclient/json_out.hpp"

#include <charconv>
#include <cstdio>

namespace localclient {

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A well-formed UTF-8 sequence passes (RFC 3629: no overlong form, no surrogate,
            // nothing above U+10FFFF); any other byte is U+FFFD and the next one is looked at.
            std::size_t const length = c >= 0xf0 && c < 0xf5   ? 4
                                       : c >= 0xe0 && c < 0xf0 ? 3
                                       : c >= 0xc2 && c < 0xe0 ? 2
                                                               : 0;
            // The length is checked first, so a sequence cut off by the end of the text is never
            // read past it.
            bool whole = length != 0 && i + length <= text.size();
            for (std::size_t k = 1; whole && k < length; ++k)
                whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (whole && length > 2) {
                // The second byte's range that the first allows.
                auto const second = static_cast<unsigned char>(text[i + 1]);
                // These bounds refuse overlong e0 80 80 and the surrogate ed a0 80, whose bytes
                // otherwise look well formed.
                unsigned char const low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
                unsigned char const high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
                whole = second >= low && second <= high;
            }
            if (!whole) {
                out += "\\ufffd";
                continue;
            }
            out.append(text.substr(i, length));
            // The loop's own increment steps over the last byte.
            i += length - 1;
        }
    }
    out += '"';
}

void appendField(std::string& out, std::string_view name, std::string_view text) {
    out += ",\"";
    out += name;
    out += "\":";
    appendJsonString(out, text);
}

void appendNumber(std::string& out, std::uint64_t number) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::uint64_t number) {
    out += ",\"";
    out += name;
    out += "\":";
    appendNumber(out, number);
}

void appendRaw(std::string& out, std::string_view name, std::string_view json) {
    out += ",\"";
    out += name;
    out += "\":";
    out += json;
}

std::string jsonMilliseconds(std::chrono::nanoseconds delay) {
    // Rounded to the microsecond, as the trace shows it.
    auto const us = std::chrono::round<std::chrono::microseconds>(delay).count();
    char text[48];
    // The padding keeps leading zeros of the fraction: 1005 microseconds print as 1.005.
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(us / 1000),
                  static_cast<long long>(us % 1000));
    return text;
}

// An empty vector gives [].
std::string jsonStringArray(std::vector<std::string> const& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ',';
        appendJsonString(out, texts[i]);
    }
    out += ']';
    return out;
}

} // namespace localclient
