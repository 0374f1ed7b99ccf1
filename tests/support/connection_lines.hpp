// What a localclient child process's log says of a connection: the number it gave it, the
// prefix of its lines, and the end of a log for failure messages.
#pragma once

#include "tests/support/localclient_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testing_support {

using namespace std::chrono_literals;

// The end of a log, for failure messages.
inline std::string logTail(const std::string& log) {
    constexpr std::size_t shown = 3000;
    return log.size() <= shown ? log : "..." + log.substr(log.size() - shown);
}

// The number the server gave this connection, from its "open from" line.
inline std::uint64_t connectionIdOf(LocalClientProcess& server, std::uint16_t localPort) {
    const auto id = server.connectionId(localPort, 3s);
    EXPECT_TRUE(id) << "no \"open from 127.0.0.1:" << localPort << "\" line in:\n"
                    << logTail(server.log());
    return id.value_or(0);
}

inline std::string conn(std::uint64_t id) {
    return "[conn " + std::to_string(id) + "] ";
}

} // namespace testing_support
