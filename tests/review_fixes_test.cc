// What a review found: the start-up's word on admission with a users file, and a TLS client
// on a plain engine port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/daemon.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

TEST(Admission, StartUpSaysWhoIsServedWithAUsersFile) {
  TempDir dir;
  struct Case {
    std::string users;
    std::string said;
  };
  const Case cases[] = {
      {"# nobody yet\n", "the users file names no user: every client is refused"},
      {"alice sha256:" + std::string(64, 'a') + "\n",
       "clients must authenticate on every engine port (users file)"},
  };
  for (const Case& c : cases) {
    const std::string users = dir.write("users", c.users);
    Daemon daemon(
        {"-listen", "127.0.0.1:0", "-mgmt-listen=", "-lc0", fakeEngine(), "-users", users});
    ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();
    EXPECT_EQ(daemon.countLog(c.said), 1) << daemon.log();
    EXPECT_EQ(daemon.countLog("no token set"), 0) << daemon.log();
  }
}

// A ClientHello sent to a plain port is no UCI: it is refused and logged, and never reaches
// the engine.
TEST(PlainPort, ATlsClientHelloIsRefusedAndNeverReachesTheEngine) {
  TempDir dir;
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"record=" + dir.file("in")})});
  Client c(bridge.port());
  // A record header (handshake, TLS 1.0 record version), a length, a ClientHello's start.
  std::string hello("\x16\x03\x01\x00\xf1\x01\x00\x00\xed\x03\x03", 11);
  hello += std::string(40, '\x5a') + "\nisready\n";
  c.send(hello);
  EXPECT_TRUE(c.waitClosed());
  auto line = log.waitFor("tls handshake on a plain port refused engine=fake remote=127.0.0.1:");
  ASSERT_TRUE(line);
  ASSERT_TRUE(log.waitFor("connection end"));
  EXPECT_EQ(dir.read("in").find('\x16'), std::string::npos);
  EXPECT_EQ(dir.read("in").find("isready\nisready"), std::string::npos);
}

}  // namespace
}  // namespace corvane
