/*
 * Judges and describes the status a WebSocket close frame carries. The three functions share no
 * state and do not call one another, so they can be used in any order. The text builder does not
 * apply the range test: it also words codes that the test refuses, such as 1006.
 */
#include "close_status.hpp"

#include <array>
#include <cstddef>

namespace platform {

namespace {

struct StatusName {
    std::uint16_t code;
    std::string_view name;
};
constexpr std::array<StatusName, 12> statusNames{{
    {1000, " (normal)"},
    {1001, " (going away)"},
    {1002, " (protocol error)"},
    {1003, " (unsupported data)"},
    {1005, " (no status)"},
    {1006, " (abnormal closure)"},
    {1007, " (invalid payload data)"},
    {1008, " (policy violation)"},
    {1009, " (message too big)"},
    {1010, " (mandatory extension missing)"},
    {1011, " (internal server error)"},
    {1015, " (TLS handshake error)"},
}};

} // namespace

// The gap between the first two ranges refuses 1004 to 1006, and 1015 lies past the second, so
// three codes named in the table are still invalid here.
bool isValidReceivedCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
}

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            // ED A0 80 would encode the surrogate U+D800, so the second byte must stop at 9F.
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The sequence takes extra + 1 bytes, so this test has to come before p[1] and later bytes
        // are read.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += extra + 1;
    }
    return true;
}

std::string closeText(std::uint16_t code, std::string_view reason) {
    std::string text = "websocket: close " + std::to_string(code);
    // A code without an entry adds nothing: 1012 with reason "restart" gives "websocket: close
    // 1012: restart".
    for (const StatusName& entry : statusNames) {
        if (entry.code == code) text += entry.name;
    }
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

} // namespace platform
