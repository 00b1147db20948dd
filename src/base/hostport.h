// Splitting a host:port text into its host and its port. Pure functions without any
// network library, safe from any thread; base/address.h adds the printing of endpoints.
#pragma once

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

}  // namespace corvane
