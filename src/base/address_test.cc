/*
 * Checks how address texts split into host and port, how hostFromAddr falls back to the whole
 * text, and how formatEndpoint prints IPv4, IPv6, scoped and IPv4-mapped addresses, each row
 * reporting its input on failure.
 */
#include "base/address.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace corvane {
namespace {

TEST(Address, SplitHostPortFollowsTheSplitRule) {
  struct Case {
    std::string in;
    bool splits;
    std::string host;
    std::string port;
  };
  // Empty hosts or ports and a non-numeric port still split; a host holding colons splits only
  // inside brackets, and any stray or extra bracket, or text between ']' and ':', is refused.
  const Case cases[] = {
      {"127.0.0.1:5555", true, "127.0.0.1", "5555"},
      {"localhost:80", true, "localhost", "80"},
      {":5555", true, "", "5555"},
      {"host:", true, "host", ""},
      {":", true, "", ""},
      {"[::1]:5555", true, "::1", "5555"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"[::1]:", true, "::1", ""},
      {"[]:80", true, "", "80"},
      {"[host]:http", true, "host", "http"},
      {"", false, "", ""},
      {"localhost", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[a[b]:80", false, "", ""},
      {"[a]:8]0", false, "", ""},
      {"[a]]:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"a[:80", false, "", ""},
      {"a:8[0", false, "", ""},
      {"]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::optional<HostPort> got = splitHostPort(c.in);
    // ASSERT ends the test at the first wrong verdict, so host and port are compared only for
    // texts meant to split.
    ASSERT_EQ(got.has_value(), c.splits) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

TEST(Address, HostFromAddrFallsBackToTheWholeText) {
  // A text that does not split, the empty one included, comes back whole, while ":80" splits and
  // gives an empty host.
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3.4:5", "1.2.3.4"},   {"[::1]:5", "::1"}, {":80", ""},
      {"localhost", "localhost"}, {"a:b:c", "a:b:c"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostFromAddr(in), want) << in;
}

TEST(Address, FormatEndpointBracketsIPv6AndUnmapsIPv4) {
  std::string lo = "lo";
  // The case "fe80::1%lo" names lo as its scope, so the test first requires that interface to
  // exist.
  ASSERT_NE(if_nametoindex(lo.c_str()), 0u);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1:5"},
      {"0.0.0.0", "0.0.0.0:5"},
      {"::1", "[::1]:5"},
      {"::", "[::]:5"},
      {"::ffff:127.0.0.1", "127.0.0.1:5"},
      {"2001:db8::7", "[2001:db8::7]:5"},
      {"fe80::1%lo", "[fe80::1%lo]:5"},
  };
  for (const auto& [in, want] : cases) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(in), 5);
    EXPECT_EQ(formatEndpoint(ep), want) << in;
  }
}

}  // namespace
}  // namespace corvane
