// host:port texts: splitting an address text into host and port, and printing a TCP
// endpoint the way log lines and the management table show peers. Pure functions, safe from
// any thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6host]:port" or ":port" at the last colon. A text without a colon
// does not split; neither does a bracketed host whose first "]" is not directly followed by
// the last colon, an unbracketed host that holds a colon, or a stray "[" or "]". The host
// and the port may be empty.
std::optional<HostPort> splitHostPort(std::string_view hostport);

// The host part of an address that splits, otherwise the whole text.
std::string hostFromAddr(std::string_view addr);

// "host:port" of an endpoint: IPv6 in brackets ("[::1]:5", "[fe80::1%eth0]:5"), and an
// IPv4-mapped IPv6 address as plain IPv4 ("127.0.0.1:5").
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);

}  // namespace corvane
