// Where localclient's lines go: the log stream, with a connection's number in front of the
// lines about it, and the trace lines only when --trace asked for them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace localclient {

struct Log {
    std::ostream* out;
    bool tracing = false;

    void line(std::string_view text) const { *out << text << '\n' << std::flush; }
    void line(std::uint64_t connection, std::string_view text) const {
        *out << "[conn " << connection << "] " << text << '\n' << std::flush;
    }
    void trace(std::uint64_t connection, std::string_view text) const {
        if (tracing) line(connection, text);
    }
};

} // namespace localclient
