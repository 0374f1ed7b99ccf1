// JSON as localclient writes it, by hand and fast: the events' lines and the control API's
// answers. A string is written with its quotes, control bytes and invalid UTF-8 escaped; a
// field is appended as `,"name":value`, so a line or an object is built front to back.
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace localclient {

void appendJsonString(std::string& out, std::string_view text);
void appendNumber(std::string& out, std::uint64_t number);
void appendField(std::string& out, std::string_view name, std::string_view text);
void appendField(std::string& out, std::string_view name, std::uint64_t number);
void appendRaw(std::string& out, std::string_view name, std::string_view json);
// ["a","b"]: the texts as an array of strings.
std::string jsonStringArray(std::vector<std::string> const& texts);
// Milliseconds to the microsecond, as JSON: 106.631.
std::string jsonMilliseconds(std::chrono::nanoseconds delay);

// The same, into any sink that has put(char) and put(std::string_view): a string, a count of
// the bytes it would take (a line's size known before it is made), or memory known to have
// room.
struct JsonAppend {
    std::string& out;
    void put(char c) { out += c; }
    void put(std::string_view text) { out.append(text); }
};
struct JsonCount {
    std::size_t bytes = 0;
    void put(char) { ++bytes; }
    void put(std::string_view text) { bytes += text.size(); }
};

template <class Sink> void putJsonString(Sink& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.put('\\');
            out.put(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out.put("\\u00");
            out.put(hex[c >> 4]);
            out.put(hex[c & 15]);
        } else if (c < 0x80) {
            out.put(static_cast<char>(c));
        } else {
            // A well-formed UTF-8 sequence passes (RFC 3629: no overlong form, no surrogate,
            // nothing above U+10FFFF); any other byte is U+FFFD and the next one is looked at.
            std::size_t const length = c >= 0xf0 && c < 0xf5   ? 4
                                       : c >= 0xe0 && c < 0xf0 ? 3
                                       : c >= 0xc2 && c < 0xe0 ? 2
                                                               : 0;
            bool whole = length != 0 && i + length <= text.size();
            for (std::size_t k = 1; whole && k < length; ++k)
                whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            if (whole && length > 2) {
                // The second byte's range that the first allows.
                auto const second = static_cast<unsigned char>(text[i + 1]);
                unsigned char const low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
                unsigned char const high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
                whole = second >= low && second <= high;
            }
            if (!whole) {
                out.put("\\ufffd");
                continue;
            }
            out.put(text.substr(i, length));
            i += length - 1;
        }
    }
    out.put('"');
}

template <class Sink> void putNumber(Sink& out, std::uint64_t number) {
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Counting needs no digits, only how many there are.
inline void putNumber(JsonCount& out, std::uint64_t number) {
    std::size_t digits = 1;
    for (; number >= 100; number /= 100)
        digits += 2;
    out.bytes += digits + (number >= 10 ? 1 : 0);
}

// `,"name":`
template <class Sink> void putName(Sink& out, std::string_view name) {
    out.put(",\"");
    out.put(name);
    out.put("\":");
}

// Milliseconds to the microsecond, as jsonMilliseconds() writes them.
template <class Sink> void putMilliseconds(Sink& out, std::chrono::nanoseconds delay) {
    auto const us = std::chrono::round<std::chrono::microseconds>(delay).count();
    if (us < 0) return out.put(jsonMilliseconds(delay));
    auto const whole = static_cast<std::uint64_t>(us) / 1000;
    auto const part = static_cast<unsigned>(static_cast<std::uint64_t>(us) % 1000);
    putNumber(out, whole);
    char const digits[4] = {'.', static_cast<char>('0' + part / 100),
                            static_cast<char>('0' + part / 10 % 10),
                            static_cast<char>('0' + part % 10)};
    out.put(std::string_view(digits, 4));
}

} // namespace localclient
