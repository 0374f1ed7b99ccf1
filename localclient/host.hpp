// What every part of the server needs from it, in one value the server owns and hands to the
// network and to every session: the options, the log, the memory budget, the sampling of
// pending writes and the connections waiting for a flush. None of them routes anything.
#pragma once

#include "localclient/budget.hpp"
#include "localclient/flush_queue.hpp"
#include "localclient/in_flight_bell.hpp"
#include "localclient/log.hpp"
#include "localclient/options.hpp"
#include "localclient/write_sampler.hpp"

#include <boost/asio/io_context.hpp>

namespace localclient {

struct Host {
    Host(boost::asio::io_context& ioc, Options options, Log log);
    Host(Host const&) = delete;
    Host& operator=(Host const&) = delete;

    Options const options;
    Log const log;
    Budget budget;
    WriteSampler writeSampler;
    FlushQueue flushes;
    InFlightBell inFlightBell; // rung where what is in flight may fall, for the waits for quiet
};

} // namespace localclient
