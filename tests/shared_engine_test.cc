// A shared engine: with option reset on, a client's setoption lines leave with the client;
// with preload on, the engine is started and warm before the first client comes, and again
// after a crash, but not after the idle stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

const std::string kIdleCheck = "stop\nisready\n";

Config resetConfig() {
  Config cfg = testConfig();
  cfg.resetOptions = true;
  return cfg;
}

// One session: `lines` after a "uci" whose answer the client reads whole, then the end of
// the client's input; returns once the bridge is done with the session.
void session(BridgeThread& bridge, LogCapture& log, int nth, const std::string& lines,
             std::vector<std::string>* uciAnswer = nullptr) {
  Client c(bridge.port());
  c.send("uci\n");
  ASSERT_TRUE(c.readUntil("uciok", 5s, uciAnswer));
  c.send(lines);
  c.shutdownWrite();
  ASSERT_TRUE(log.waitForCount("connection end", nth));
}

TEST(OptionReset, PutsBackWhatTheClientSetBeforeTheHandshake) {
  TempDir dir;
  LogCapture log;
  BridgeThread bridge(resetConfig(), {fakeEngineSpec({"options", "record=" + dir.file("in")})});
  const std::string set =
      "setoption name hash value 64\n"
      "setoption name Debug Log File value /tmp/engine.log\n"
      "setoption name SyzygyPath value /tb\n"
      "setoption name Clear Hash\n"
      "setoption name Not Listed value 3\n"
      "setoption name Style value Wild\n"
      "setoption name Weights File value /data/other.pb.gz\n"
      "position startpos\n";
  std::vector<std::string> answer;
  session(bridge, log, 1, set, &answer);
  // The client gets the engine's own answer to its own uci, once: the bridge's uci stayed
  // with the bridge. The options that name files are the operator's, and left out.
  EXPECT_EQ(answer.front(), "id name FakeEngine 1.0");
  EXPECT_EQ(answer.size(), 2u + 6u + 1u);
  // What reaches the engine: the client's lines without those that set the operator's options.
  const std::string passed =
      "setoption name hash value 64\n"
      "setoption name Clear Hash\n"
      "setoption name Not Listed value 3\n"
      "setoption name Style value Wild\n"
      "position startpos\n";
  // The bridge asked for the options once the new process was ready; after the session, the
  // defaults go back in the order the client set them, spelt as the engine spells them.
  const std::string reset =
      "setoption name Hash value 16\n"
      "setoption name Style value Solid Play\n"
      "ucinewgame\n";
  // The end of the client's input is answered first (the client still gets its answers),
  // then the defaults go back.
  EXPECT_EQ(dir.read("in"),
            kIdleCheck + "uci\n" + "uci\n" + passed + kIdleCheck + reset + kIdleCheck);
  EXPECT_TRUE(log.waitFor("engine options reset engine=fake remote=127.0.0.1:"));
  auto line = log.waitFor("engine options reset");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" options=[Hash, Style]"), std::string::npos) << *line;

  // The next client set nothing: only a new game, and nothing logged; the options were
  // learned once for this process.
  session(bridge, log, 2, "isready\n");
  EXPECT_EQ(dir.read("in"), kIdleCheck + "uci\n" + "uci\n" + passed + kIdleCheck + reset +
                                kIdleCheck + kIdleCheck + "uci\nisready\n" + kIdleCheck +
                                "ucinewgame\n" + kIdleCheck);
  EXPECT_EQ(log.count("engine options reset"), 1);
  EXPECT_EQ(log.count("engine started"), 1);
}

TEST(OptionReset, ASearchLeftRunningIsStoppedBeforeTheOptionsGoBack) {
  TempDir dir;
  LogCapture log;
  BridgeThread bridge(resetConfig(),
                      {fakeEngineSpec({"options", "late-bestmove=50", "record=" + dir.file("in")})});
  session(bridge, log, 1, "setoption name MultiPV value 3\ngo infinite\n");
  EXPECT_EQ(dir.read("in"), kIdleCheck + "uci\n" + "uci\n" +
                                "setoption name MultiPV value 3\ngo infinite\n" +
                                "stop\nucinewgame\nisready\n" +
                                "setoption name MultiPV value 1\nucinewgame\n" + kIdleCheck);
  EXPECT_EQ(log.count("reset after session failed"), 0);
}

TEST(OptionReset, OffByDefaultTheBridgeSendsNothingOfItsOwn) {
  TempDir dir;
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"options", "record=" + dir.file("in")})});
  session(bridge, log, 1, "setoption name Hash value 64\n");
  EXPECT_EQ(dir.read("in"), kIdleCheck + "uci\nsetoption name Hash value 64\n" + kIdleCheck);
  EXPECT_EQ(log.count("engine options reset"), 0);
}

TEST(OptionReset, AnEngineThatNeverFinishesItsOptionListFailsTheHandshake) {
  Config cfg = resetConfig();
  cfg.readyWait = 300ms;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"no-uciok"})});
  Client c(bridge.port());
  c.send("isready\n");
  EXPECT_TRUE(c.waitClosed());
  auto line = log.waitFor("engine reset before session failed");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("timed out waiting for uciok engine=fake"), std::string::npos) << *line;
  EXPECT_TRUE(log.waitFor("stopping engine process engine=fake reason=failed pre-session reset"));
}

Config preloadConfig() {
  Config cfg = testConfig();
  cfg.preload = true;
  cfg.readyWait = 10s;
  return cfg;
}

// The first isready after a new game, as a client times it.
std::chrono::milliseconds newGameReady(Client& c) {
  auto began = std::chrono::steady_clock::now();
  c.send("ucinewgame\nisready\n");
  EXPECT_TRUE(c.readUntil("readyok", 10s));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               began);
}

TEST(Preload, TheFirstClientFindsTheNetworkLoaded) {
  // The engine takes 2 s to load its network at the first new game.
  const std::vector<std::string> modes = {"newgame-load=2000"};
  {
    // Without preload the first client waits for the load.
    LogCapture log;
    BridgeThread bridge(testConfig(), {fakeEngineSpec(modes)});
    Client c(bridge.port());
    EXPECT_GE(newGameReady(c), 1900ms);
    EXPECT_EQ(log.count("engine preloaded"), 0);
  }
  LogCapture log;
  BridgeThread bridge(preloadConfig(), {fakeEngineSpec(modes)});
  auto preloaded = log.waitFor("engine preloaded engine=fake pid=", 10s);
  ASSERT_TRUE(preloaded);
  EXPECT_NE(preloaded->find(" in=2."), std::string::npos) << *preloaded;
  EXPECT_NE(preloaded->find(fmt::format("pid={} ", bridge.enginePid())), std::string::npos)
      << *preloaded;
  Client c(bridge.port());
  EXPECT_LT(newGameReady(c), 500ms);
  EXPECT_EQ(log.count("engine started"), 1);
}

TEST(Preload, AClientThatComesDuringThePreloadWaitsForItAndFindsTheEngineWarm) {
  LogCapture log;
  BridgeThread bridge(preloadConfig(), {fakeEngineSpec({"newgame-load=1000"})});
  Client c(bridge.port());
  c.send("ucinewgame\nisready\n");
  EXPECT_TRUE(c.readUntil("readyok", 10s));
  EXPECT_EQ(log.count("engine preloaded"), 1);
  // The client came in while the preload ran, and was served by the preloaded process.
  auto order = log.matching({"engine preloaded", "connection start"});
  ASSERT_EQ(order.size(), 2u);
  EXPECT_NE(order[0].find("connection start"), std::string::npos) << order[0];
  EXPECT_EQ(log.count("engine started"), 1);
  EXPECT_EQ(log.count("engine started engine=fake remote=preload "), 1);
}

TEST(Preload, ACrashIsFollowedByANewPreloadAtMostOncePerInterval) {
  Config cfg = preloadConfig();
  cfg.preloadInterval = 1s;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  ASSERT_TRUE(log.waitForCount("engine preloaded", 1, 10s));
  auto began = std::chrono::steady_clock::now();
  int first = bridge.enginePid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(log.waitForCount("engine preloaded", 2, 10s));
  int second = bridge.enginePid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(processAlive(second));
  // The second crash comes soon after the second preload: the third waits out the interval.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(log.waitForCount("engine preloaded", 3, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(log.count("engine preload failed"), 0);
}

TEST(Preload, TheIdleStopIsNotUndone) {
  Config cfg = preloadConfig();
  cfg.preloadInterval = 0s;
  cfg.engineIdleWait = 1s;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  ASSERT_TRUE(log.waitFor("engine preloaded", 10s));
  ASSERT_TRUE(log.waitFor("stopping engine process engine=fake reason=engine idle timeout", 10s));
  ASSERT_TRUE(log.waitFor("engine exited", 5s));
  // A preload would follow at once (no interval); none does.
  EXPECT_FALSE(log.waitForCount("engine started", 2, 1s));
  EXPECT_EQ(bridge.enginePid(), -1);
}

TEST(Preload, AFailedPreloadIsLoggedAndTheNextSessionStartsTheEngine) {
  Config cfg = preloadConfig();
  cfg.readyWait = 300ms;
  LogCapture log;
  // Never ready: the preload fails, is stopped, and the session starts a process of its own.
  BridgeThread bridge(cfg, {fakeEngineSpec({"never-ready"})});
  auto failed = log.waitFor("engine preload failed engine=fake err=", 10s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("timed out waiting for readyok"), std::string::npos) << *failed;
  ASSERT_TRUE(log.waitFor("engine exited", 5s));
  Client c(bridge.port());
  c.send("isready\n");
  EXPECT_TRUE(c.waitClosed());  // still never ready: the session's own start fails the same way
  EXPECT_EQ(log.count("engine started"), 2);
}

}  // namespace
}  // namespace corvane
