// The guard against a proxy address planted through a CGI request.
#pragma once

namespace platform {

// Refuses, before any connection attempt, to run as a CGI program (REQUEST_METHOD set)
// while HTTP_PROXY, or if empty http_proxy, holds a proxy address: in a CGI environment that
// variable can come from a request's "Proxy:" header. No proxy is ever used otherwise. The
// environment is read once per process.
void refuseProxyInCgi();

} // namespace platform
