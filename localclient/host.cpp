/*
 * Sets up the shared host, deriving its memory budget and write sampling from the options.
 */
#include "localclient/host.hpp"

#include "localclient/listener.hpp"

#include <utility>

namespace localclient {

// Host declares `options` first, so budget and writeSampler read the stored copy, not the
// moved-from `given`.
Host::Host(boost::asio::io_context& ioc, Options given, Log lines)
    : options(std::move(given)), log(lines),
      budget(Budget::of(options.maxMemory, connectionCap(options).cap)),
      writeSampler(ioc, writeSampling(options)) {}

} // namespace localclient
