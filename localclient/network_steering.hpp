// The steering of a running network (steering.hpp) over its pieces: the network's model, links,
// endpoints, connections, deliveries and clock, and the listener for the endpoints' ports.
#pragma once

#include "localclient/steering.hpp"

#include <memory>
#include <string>
#include <vector>

namespace localclient {

class Network;
class Listener;

// `urls`: each endpoint's ws:// URL. The pieces must outlive what is returned.
std::unique_ptr<Steering> steerNetwork(Network& network, Listener& listener,
                                       std::vector<std::string> urls);

} // namespace localclient
