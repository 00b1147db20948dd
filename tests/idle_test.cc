// The engine idle stop, at the real tick periods of a 1-4 s idle wait, and the bridge idle
// exit's decision.
#include <gtest/gtest.h>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

Config idleConfig(Duration wait) {
  Config cfg = testConfig();
  cfg.engineIdleWait = wait;
  cfg.shutdownWait = 500ms;
  return cfg;
}

// A client that checks the engine is ready and quits; true once its session has ended.
bool oneSession(BridgeThread& bridge, LogCapture& log) {
  Client c(bridge.port());
  c.send("isready\n");
  if (!c.readUntil("readyok")) return false;
  c.send("quit\n");
  return log.waitFor("connection end").has_value();
}

// The seconds of "stopping engine process engine=fake reason=engine idle timeout after Ns",
// or -1 for any other line.
int idleSeconds(const std::string& line) {
  const std::string head = "stopping engine process engine=fake reason=engine idle timeout after ";
  if (line.rfind(head, 0) != 0 || line.back() != 's') return -1;
  std::string n = line.substr(head.size(), line.size() - head.size() - 1);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(n);
}

TEST(EngineIdle, IdleEngineIsStoppedAfterTheWaitAndTheNextSessionStartsANewOne) {
  LogCapture log;
  BridgeThread bridge(idleConfig(2s), {fakeEngineSpec({"plain"})});
  int firstPid = -1;
  std::chrono::steady_clock::time_point lastInput;
  {
    Client c(bridge.port());
    c.send("isready\n");
    ASSERT_TRUE(c.readUntil("readyok"));
    lastInput = std::chrono::steady_clock::now();
    firstPid = bridge.enginePid();
    c.send("quit\n");
    ASSERT_TRUE(log.waitFor("connection end"));
  }
  auto line = log.waitFor("stopping engine process", 10s);
  auto stoppedAfter = std::chrono::steady_clock::now() - lastInput;
  ASSERT_TRUE(line);
  // The first tick (every second) after two seconds of idling stops it; a loaded machine may
  // delay that tick, never bring it forward.
  EXPECT_GE(idleSeconds(*line), 2) << *line;
  EXPECT_LE(idleSeconds(*line), 5) << *line;
  EXPECT_GE(stoppedAfter, 1900ms);
  EXPECT_LE(stoppedAfter, 6s);
  EXPECT_TRUE(log.waitFor(fmt::format("engine exited cleanly engine=fake pid={}", firstPid)));
  EXPECT_EQ(log.count("engine idle shutdown failed"), 0);

  Client next(bridge.port());
  next.send("isready\n");
  ASSERT_TRUE(next.readUntil("readyok"));
  EXPECT_EQ(log.count("engine started"), 2);
  EXPECT_NE(bridge.enginePid(), firstPid);
}

TEST(EngineIdle, SessionLongerThanTheWaitIsNeverInterrupted) {
  LogCapture log;
  BridgeThread bridge(idleConfig(1s), {fakeEngineSpec({"plain"})});
  Client c(bridge.port());
  c.send("isready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  // Two and a half idle waits without input, while the session holds the engine.
  EXPECT_TRUE(c.quietFor(2500ms));
  EXPECT_EQ(log.count("stopping engine process"), 0);
  c.send("isready\n");
  EXPECT_TRUE(c.readUntil("readyok"));
  c.send("quit\n");
  EXPECT_TRUE(log.waitFor("reason=engine idle timeout after", 3s));
}

TEST(EngineIdle, EngineThatIgnoresQuitIsKilledAndTheFailureLogged) {
  LogCapture log;
  BridgeThread bridge(idleConfig(1s), {fakeEngineSpec({"ignore-quit"})});
  ASSERT_TRUE(oneSession(bridge, log));
  EXPECT_TRUE(log.waitFor("engine shutdown timeout engine=fake timeout=500ms, killing pid=", 5s));
  EXPECT_TRUE(log.waitFor("engine idle shutdown failed engine=fake err=signal: killed", 5s));
  // Later ticks find the slot empty and stay silent.
  EXPECT_FALSE(log.waitForCount("stopping engine process", 2, 1500ms));
}

// Nanoseconds on the monotonic clock, `ago` before now: the stamps the bridge keeps.
std::int64_t monotonicNS(std::chrono::nanoseconds ago = {}) {
  return (std::chrono::steady_clock::now() - ago).time_since_epoch().count();
}

// The idle time is what the monotonic clock says has passed since the last input, so a
// step of the wall clock can neither hasten nor delay a stop: an input stamped ten seconds
// ago reads as ten seconds idle, not as the decades between two different clocks' zeros.
TEST(EngineIdle, IdleTimeIsMeasuredOnTheMonotonicClock) {
  LogCapture log;
  BridgeThread bridge(idleConfig(4s), {fakeEngineSpec({"plain"})});
  ASSERT_TRUE(oneSession(bridge, log));
  bridge.onIo([&] { bridge.server().runtimes.at(0)->lastInputNS = monotonicNS(10s); });
  auto line = log.waitFor("stopping engine process", 10s);
  ASSERT_TRUE(line);
  EXPECT_GE(idleSeconds(*line), 10) << *line;
  EXPECT_LE(idleSeconds(*line), 14) << *line;
}

TEST(BridgeIdle, IdleTimeIsMeasuredOnTheMonotonicClock) {
  struct Case {
    std::int64_t active;
    std::int64_t last;  // lastActivityNS
    Duration timeout;
    std::optional<Duration> atLeast;  // nothing: not idle long enough
  } cases[] = {
      {0, monotonicNS(5s), 2s, 5s},
      {0, monotonicNS(), 2s, std::nullopt},  // a wall-clock reading would be decades old
      {0, monotonicNS(1s), 2s, std::nullopt},
      {1, monotonicNS(5s), 2s, std::nullopt},  // a session is active
      {0, 0, 2s, std::nullopt},                // no activity stamped
  };
  for (const Case& c : cases) {
    ServerState state;
    state.activeSessions = c.active;
    state.lastActivityNS = c.last;
    std::optional<Duration> idle = idleBeyond(state, c.timeout);
    ASSERT_EQ(idle.has_value(), c.atLeast.has_value()) << c.active << " " << c.last;
    if (idle) {
      EXPECT_GE(*idle, *c.atLeast);
      EXPECT_LT(*idle, *c.atLeast + 2s);
    }
  }
}

}  // namespace
}  // namespace corvane
