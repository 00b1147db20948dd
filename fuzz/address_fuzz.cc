// Fuzzes the host:port split against a second, literal reading of the rule: a text without
// a colon does not split; a bracketed text splits only when its first "]" is followed
// directly by its last ":" and no other bracket stands after the opening one; any other text
// splits at its last colon unless the host holds a colon or the text holds a bracket. The
// port of a listen address is read by the same rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/address.h"
#include "check.h"
#include "config/config.h"

namespace {

using corvane::HostPort;

std::optional<HostPort> referenceSplit(std::string_view s) {
  size_t last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string port(s.substr(last + 1));
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    if (s.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (s.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), port};
  }
  std::string_view host = s.substr(0, last);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  if (s.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), port};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::optional<HostPort> got = corvane::splitHostPort(s);
  std::optional<HostPort> want = referenceSplit(s);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) {
    FUZZ_CHECK(got->host == want->host);
    FUZZ_CHECK(got->port == want->port);
    // The parts put back together give the text again.
    bool bracketed = !s.empty() && s[0] == '[';
    std::string joined = (bracketed ? "[" + got->host + "]" : got->host) + ":" + got->port;
    FUZZ_CHECK(joined == s);
  }
  std::string host = corvane::hostFromAddr(s);
  FUZZ_CHECK(host == (got ? got->host : std::string(s)));
  // The port of a listen address: its port part when it splits, the whole text otherwise.
  FUZZ_CHECK(corvane::listenPort(std::string(s)) == (want ? want->port : std::string(s)));
  return 0;
}
