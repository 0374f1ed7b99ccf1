#include "localclient/json_out.hpp"

#include <charconv>
#include <cstdio>

namespace localclient {

void appendJsonString(std::string& out, std::string_view text) {
    JsonAppend sink{out};
    putJsonString(sink, text);
}

void appendField(std::string& out, std::string_view name, std::string_view text) {
    out += ",\"";
    out += name;
    out += "\":";
    appendJsonString(out, text);
}

void appendNumber(std::string& out, std::uint64_t number) {
    JsonAppend sink{out};
    putNumber(sink, number);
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
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(us / 1000),
                  static_cast<long long>(us % 1000));
    return text;
}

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
