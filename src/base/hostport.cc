/*
 * Splits host:port texts at the last colon, with or without a bracketed host, and falls back to
 * the whole text when no host can be taken.
 */
#include "base/hostport.h"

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
    // An unbracketed host holding a colon, as in "::1:80", is ambiguous, so it does not split.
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

}  // namespace corvane
