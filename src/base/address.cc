#include "base/address.h"

#include <fmt/format.h>

namespace corvane {

std::optional<HostPort> splitHostPort(std::string_view hp) {
  size_t lastColon = hp.rfind(':');
  if (lastColon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  // No "[" may stand at or after j, no "]" at or after k.
  size_t j = 0;
  size_t k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != lastColon) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(lastColon + 1))};
}

std::string hostFromAddr(std::string_view addr) {
  std::optional<HostPort> hp = splitHostPort(addr);
  return hp ? hp->host : std::string(addr);
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace corvane
