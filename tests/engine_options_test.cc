// The operator's engine options (-engine-options): presets after every start and after a
// reset, options out of the clients' reach, caps, as a client and the engine see them;
// the file's errors and its reload on SIGHUP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

const std::string kHandOver = "stop\nisready\n";

EngineSpec realStockfish() {
  EngineSpec spec = fakeEngineSpec({"ignored"}, "stockfish");
  spec.lc0Path = CORVANE_SOURCE_DIR "/tests/stockfish-wrapper";
  spec.execPathLabel = spec.lc0Path;
  return spec;
}

// The lines of `answer` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::vector<std::string>& answer,
                                       const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : answer) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(EngineOptions, StockfishShowsPresetsAndCapsAndHidesWhatTheOperatorHolds) {
  if (::access("/usr/games/stockfish", X_OK) != 0) GTEST_SKIP() << "stockfish is not installed";
  TempDir dir;
  Config cfg = testConfig();
  cfg.readyWait = 30s;
  cfg.engineOptionsFile = dir.write("engines.toml", R"(
[all]
locked = ["UCI_LimitStrength"]
[stockfish]
set = { Threads = 2, Hash = 32 }
max = { Threads = 4, Hash = 64 }
)");
  LogCapture log;
  BridgeThread bridge(cfg, {realStockfish()});
  Client c(bridge.port());
  c.send("uci\n");
  std::vector<std::string> answer;
  ASSERT_TRUE(c.readUntil("uciok", 20s, &answer));
  for (const char* hidden : {"Debug Log File", "SyzygyPath", "EvalFile", "UCI_LimitStrength"}) {
    EXPECT_TRUE(linesStarting(answer, std::string("option name ") + hidden + " ").empty())
        << hidden;
  }
  EXPECT_EQ(linesStarting(answer, "option name Threads "),
            std::vector<std::string>{"option name Threads type spin default 2 min 1 max 4"});
  EXPECT_EQ(linesStarting(answer, "option name Hash "),
            std::vector<std::string>{"option name Hash type spin default 32 min 1 max 64"});
  EXPECT_EQ(linesStarting(answer, "option name MultiPV "),
            std::vector<std::string>{"option name MultiPV type spin default 1 min 1 max 500"});

  // A log file wherever the service may write is not the client's to choose, and a hash of
  // 32 TiB (which ends Stockfish) is capped.
  const std::string victim = dir.file("weights.pb.gz");
  c.send("setoption name Debug Log File value " + victim + "\n");
  EXPECT_EQ(c.readLine(), "info string corvane: option Debug Log File is set by the operator\n");
  c.send("setoption name Hash value 33554432\nisready\n");
  EXPECT_EQ(c.readLine(), "info string corvane: Hash capped at 64\n");
  EXPECT_EQ(c.readLine(20s), "readyok\n");
  c.send("quit\n");
  EXPECT_TRUE(c.waitClosed(20s));
  EXPECT_NE(::access(victim.c_str(), F_OK), 0) << "the engine wrote " << victim;
  EXPECT_TRUE(log.waitFor("setoption refused engine=stockfish"));
  EXPECT_EQ(log.count("engine exited"), 0);
}

// What reaches the engine, with option reset on: the presets once the new process has listed
// its options, before the first client line; a preset the client changes within its bounds;
// a capped value as the cap; nothing of a locked option; the presets back after the session.
TEST(EngineOptions, TheEngineGetsThePresetsTheCapsAndNothingLocked) {
  TempDir dir;
  Config cfg = testConfig();
  cfg.resetOptions = true;
  cfg.engineOptionsFile = dir.write("engines.toml", R"(
[all]
set = { Threads = 8, Hash = 256, Style = "Wild" }
max = { Threads = 16 }
min = { Hash = 64 }
locked = ["Ponder"]
[fake]
unlocked = ["SyzygyPath"]
set = { NoSuchOption = 3 }
)");
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"options", "record=" + dir.file("in")})});
  Client c(bridge.port());
  c.send("uci\n");
  std::vector<std::string> answer;
  ASSERT_TRUE(c.readUntil("uciok", 5s, &answer));
  EXPECT_EQ(linesStarting(answer, "option name Style "),
            std::vector<std::string>{
                "option name Style type combo default Wild var Solid Play var Wild"});
  EXPECT_EQ(linesStarting(answer, "option name SyzygyPath ").size(), 1u);
  EXPECT_TRUE(linesStarting(answer, "option name Ponder ").empty());
  EXPECT_TRUE(linesStarting(answer, "option name Weights File ").empty());
  c.send(
      "setoption name Threads value 1024\n"
      "setoption name Hash value 128\n"
      "setoption name Ponder value true\n"
      "setoption name Weights File value /data/other.pb.gz\n"
      "setoption name SyzygyPath value /tb\n"
      "isready\n");
  std::vector<std::string> replies;
  ASSERT_TRUE(c.readUntil("readyok", 5s, &replies));
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "info string corvane: Threads capped at 16",
                         "info string corvane: option Ponder is set by the operator",
                         "info string corvane: option Weights File is set by the operator",
                         "readyok",
                     }));
  c.shutdownWrite();
  ASSERT_TRUE(log.waitFor("connection end"));
  ASSERT_TRUE(log.waitFor("engine options reset"));
  const std::string presets =
      "setoption name Threads value 8\nsetoption name Hash value 256\n"
      "setoption name Style value Wild\n";
  EXPECT_EQ(dir.read("in"), kHandOver + "uci\n" + presets + kHandOver + "uci\n" +
                                "setoption name Threads value 16\n"
                                "setoption name Hash value 128\n"
                                "setoption name SyzygyPath value /tb\n"
                                "isready\n" +
                                kHandOver +
                                // -reset-options puts back the operator's values, and the engine's
                                // default where the operator has none.
                                "setoption name Threads value 8\nsetoption name Hash value 256\n"
                                "setoption name SyzygyPath value <empty>\nucinewgame\n" +
                                kHandOver);
  // A name the engine does not list is logged once, after its answer.
  EXPECT_EQ(log.count("engine options file names an option the engine does not list engine=fake "
                      "option=\"NoSuchOption\""),
            1);
}

// The real executable: a bad file ends the start-up naming the line and the key; a SIGHUP
// re-reads it for the next session, and a bad one keeps the loaded rules.
TEST(EngineOptions, ABadFileIsFatalAndAHangupRereadsTheFile) {
  TempDir dir;
  const std::string file =
      dir.write("engines.toml", "[fake]\nmax = { Threads = 16 }\nmin = { Hash = \"x\" }\n");
  {
    Child run({corvaneBin(), "-listen", "127.0.0.1:0", "-mgmt-listen=", "-lc0", fakeEngine(),
               "-engine-options", file});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(10s), 1) << run.output();
    EXPECT_NE(run.output().find("engine options file " + file +
                                ": line 3: fake.min.Hash: want a whole number"),
              std::string::npos)
        << run.output();
  }
  const unsigned short port = freePort();
  dir.write("profiles.conf", fmt::format("fake {} {} options\n", port, fakeEngine()));
  dir.write("engines.toml", "[fake]\nmax = { Threads = 16 }\n");
  Daemon daemon({"-profiles", dir.file("profiles.conf"), "-mgmt-listen=", "-engine-idle-timeout",
                 "0", "-engine-options", file});
  ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();
  EXPECT_EQ(daemon.countLog("engine options loaded file=" + file + " engines=1"), 1);
  auto capOf = [&](const std::string& value) {
    Client c(port);
    c.send("setoption name Threads value " + value + "\nisready\n");
    std::vector<std::string> seen;
    EXPECT_TRUE(c.readUntil("readyok", 5s, &seen));
    c.send("quit\n");
    EXPECT_TRUE(c.waitClosed());
    return seen;
  };
  EXPECT_EQ(capOf("100"),
            (std::vector<std::string>{"info string corvane: Threads capped at 16", "readyok"}));

  dir.write("engines.toml", "[fake]\nmax = { Threads = 4 }\n");
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.waitForLog("engine options loaded file=" + file, 2)) << daemon.log();
  EXPECT_EQ(capOf("100"),
            (std::vector<std::string>{"info string corvane: Threads capped at 4", "readyok"}));

  dir.write("engines.toml", "[fake]\nmax = { Threads = [4] }\n");
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(
      daemon.waitForLog("engine options reload failed, keeping the loaded options "
                        "err=engine options file " +
                        file + ": line 2: fake.max.Threads: want a whole number"))
      << daemon.log();
  EXPECT_EQ(capOf("100"),
            (std::vector<std::string>{"info string corvane: Threads capped at 4", "readyok"}));
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace corvane
