// localclient: a loopback stand-in for the mix-network client that binarysend talks to.
#include "localclient/options.hpp"
#include "localclient/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = localclient::parseArguments(args);
    if (std::holds_alternative<localclient::ShowHelp>(parsed)) {
        std::cout << localclient::usageText;
        return 0;
    }
    if (std::holds_alternative<localclient::ShowVersion>(parsed)) {
        std::cout << "localclient " << BINARYSEND_VERSION << '\n';
        return 0;
    }
    if (auto* error = std::get_if<localclient::UsageError>(&parsed)) {
        std::cerr << "localclient: " << error->text << '\n' << localclient::usageText;
        return 2;
    }
    auto const& options = std::get<localclient::Options>(parsed);
    try {
        boost::asio::io_context ioc{1};
        localclient::Server server(ioc, options, std::cerr);
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](boost::system::error_code ec, int signal) {
            if (ec) return;
            std::cerr << "localclient: stopping on signal " << signal << '\n';
            server.stop();
            ioc.stop();
        });
        std::cerr << "localclient: listening on " << localclient::websocketUrl(server.endpoint())
                  << std::endl;
        ioc.run();
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "localclient: " << e.what() << '\n';
        return 1;
    }
}
