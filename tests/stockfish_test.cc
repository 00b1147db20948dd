// Real Stockfish through the bridge: the engine users know, over two sessions that share
// one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

TEST(Stockfish, TwoSessionsShareOneProcessAndGetLegalMoves) {
  if (::access("/usr/games/stockfish", X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
  LogCapture log;
  EngineSpec spec = fakeEngineSpec({"ignored"}, "stockfish");
  spec.lc0Path = CORVANE_SOURCE_DIR "/tests/stockfish-wrapper";
  spec.execPathLabel = spec.lc0Path;
  Config cfg = testConfig();
  cfg.readyWait = 30s;
  BridgeThread bridge(cfg, {spec});
  // The twenty legal first moves for white.
  const std::set<std::string> legal = {"a2a3", "a2a4", "b2b3", "b2b4", "c2c3", "c2c4", "d2d3",
                                       "d2d4", "e2e3", "e2e4", "f2f3", "f2f4", "g2g3", "g2g4",
                                       "h2h3", "h2h4", "b1a3", "b1c3", "g1f3", "g1h3"};
  int pid = -1;
  for (int i = 0; i < 2; ++i) {
    Client c(bridge.port());
    c.send("uci\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(c.readUntil("uciok", 20s, &seen));
    EXPECT_EQ(seen.front().rfind("id name Stockfish", 0), 0u) << seen.front();
    c.send("isready\n");
    ASSERT_TRUE(c.readUntil("readyok", 20s));
    c.send("ucinewgame\nposition startpos\ngo depth 8\n");
    std::optional<std::string> best;
    for (int n = 0; n < 200 && !best; ++n) {
      auto line = c.readLine(20s);
      ASSERT_TRUE(line);
      if (line->rfind("bestmove ", 0) == 0) best = *line;
    }
    ASSERT_TRUE(best);
    std::string move = best->substr(9, 4);
    EXPECT_TRUE(legal.count(move)) << *best;
    c.send("quit\n");
    ASSERT_TRUE(log.waitForCount("connection end", i + 1, 20s));
    if (i == 0) pid = bridge.enginePid();
  }
  EXPECT_EQ(log.count("engine started"), 1);
  EXPECT_EQ(bridge.enginePid(), pid);
}

}  // namespace
}  // namespace corvane
