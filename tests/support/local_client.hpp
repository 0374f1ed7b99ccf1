// localclient, the stand-in local client, served in this process on port 1977 for the length
// of a scope (on its own thread), for end-to-end tests of binarysend against it.
#pragma once

#include "localclient/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <sstream>
#include <thread>

namespace testing_support {

class LocalClient {
public:
    explicit LocalClient(std::uint16_t port = 1977)
        : server_(ioc_, options(port), log_), thread_([this] { ioc_.run(); }) {}
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;
    ~LocalClient() {
        boost::asio::post(ioc_, [this] {
            server_.stop();
            ioc_.stop();
        });
        thread_.join();
    }

private:
    static localclient::Options options(std::uint16_t port) {
        localclient::Options o;
        o.port = port;
        return o;
    }
    boost::asio::io_context ioc_{1};
    std::ostringstream log_;
    localclient::Server server_;
    std::thread thread_;
};

} // namespace testing_support
