// host:port texts: splitting an address text into host and port (base/hostport.h), and
// printing a TCP endpoint the way log lines and the management table show peers. Pure
// functions, safe from any thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

#include "base/hostport.h"

namespace corvane {

// "host:port" of an endpoint: IPv6 in brackets ("[::1]:5", "[fe80::1%eth0]:5"), and an
// IPv4-mapped IPv6 address as plain IPv4 ("127.0.0.1:5").
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace corvane
