// Hand-overs as users of lc0 make them: a client leaves after lines that end a search without
// a bestmove, and the next client, already waiting, must find the engine ready at once, with
// no line of the last client's search and without a restart. And a client's last lines: a
// client that says "quit", or ends its input, right behind its questions still gets the
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Lc0Case {
  const char* name;
  std::size_t engine;       // 0: lc0 with its weights, 1: lc0 that cannot read them
  std::string lastLines;    // what client A sends before it leaves
  std::string seenBefore;   // A reads up to this line (none when empty) before it leaves
};

// What B receives after its readyok when it searches itself: its own search's lines and one
// bestmove, and nothing after. Empty when so, else what went wrong.
std::string ownSearchOnly(Client& b) {
  b.send("position startpos\ngo nodes 20\n");
  std::vector<std::string> seen;
  if (!b.readUntil("bestmove e2e4 ponder e7e5", 5s, &seen)) return "no bestmove";
  for (const std::string& line : seen) {
    if (line.rfind("info depth ", 0) != 0 && line.rfind("bestmove ", 0) != 0) {
      return "a foreign line: " + line;
    }
  }
  // A stale bestmove taken for B's answer would leave B's own bestmove to follow.
  if (!b.quietFor(300ms)) return "a line after the bestmove: " + b.readLine(1ms).value_or("");
  return "";
}

// The engine here searches as lc0 does: a "go", "position" or "ucinewgame" during a search
// ends it without a bestmove, a "go perft" or a "go" without weights gets an error line and
// no bestmove. B waits in line with its isready sent while A has the engine.
TEST(Lc0HandOver, TheNextClientIsServedAtOnceWithNoStaleLineAndNoRestart) {
  const Lc0Case cases[] = {
      {"go infinite", 0, "go infinite\n", "info depth 1"},
      {"go infinite, go infinite", 0, "go infinite\ngo infinite\n", ""},
      {"go infinite, position, go infinite", 0,
       "go infinite\nposition startpos moves e2e4\ngo infinite\n", ""},
      {"go infinite, ucinewgame", 0, "go infinite\nucinewgame\n", ""},
      {"go perft 3", 0, "go perft 3\n", "error Unexpected token: perft"},
      {"go nodes 50 cut short by the leave", 0, "go nodes 50", ""},
      {"go without weights", 1, "go infinite\n", "error Cannot read weights from"},
      {"a search answered, one dropped before it", 0, "go infinite\ngo nodes 5\n",
       "bestmove e2e4 ponder e7e5"},
  };
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"lc0"}, "lc0"),
                                     fakeEngineSpec({"lc0", "no-weights"}, "lc0-noweights")});
  for (const Lc0Case& c : cases) {
    const int sessions = log.count("connection start");
    Client a(bridge.port(c.engine));
    a.send("position startpos\n" + c.lastLines);
    if (!c.seenBefore.empty()) {
      std::vector<std::string> seen;
      bool found = false;
      for (int i = 0; i < 50 && !found; ++i) {
        auto line = a.readLine(5s);
        ASSERT_TRUE(line) << c.name;
        found = line->rfind(c.seenBefore, 0) == 0;
      }
      ASSERT_TRUE(found) << c.name;
    }
    Client b(bridge.port(c.engine));
    b.send("isready\n");
    ASSERT_TRUE(log.waitForCount("connection start", sessions + 2)) << c.name;
    const auto left = Clock::now();
    a.close();
    auto first = b.readLine(5s);
    const auto took = Clock::now() - left;
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(*first, "readyok\n") << c.name;
    // The fake stops in 2 ms; the rest is the bridge's.
    EXPECT_LT(took, 500ms) << c.name;
    if (c.engine == 0) {
      EXPECT_EQ(ownSearchOnly(b), "") << c.name;
    } else {
      EXPECT_TRUE(b.quietFor(100ms)) << c.name;
    }
  }
  EXPECT_EQ(log.count("engine started"), 2);
  EXPECT_EQ(log.count("engine reset"), 0) << log.matching({"engine reset"}).front();
  EXPECT_EQ(log.count("timed out"), 0);
}

// A client's last lines get their answers, as from an engine of its own, whether it says quit
// or ends its input; the bridge's own readyok is not among them, and the engine stays up.
TEST(LastLines, QuitOrEndOfInputRightBehindTheQuestionsStillBringsTheAnswers) {
  const std::string answers =
      "id name FakeEngine 1.0\nid author corvane tests\nuciok\nreadyok\n";
  struct Case {
    const char* name;
    std::string sent;
    bool endInput;
    std::string expected;
  } cases[] = {
      {"quit in the same packet", "uci\nisready\nquit\n", false, answers},
      {"uci then quit", "uci\nquit\n", false,
       "id name FakeEngine 1.0\nid author corvane tests\nuciok\n"},
      {"end of input", "uci\nisready\n", true, answers},
      {"lines after quit are not read", "uci\nquit\nisready\nmore\n", false,
       "id name FakeEngine 1.0\nid author corvane tests\nuciok\n"},
      {"a search the client left running", "go infinite\nquit\n", false,
       "info depth 1 score cp 20 pv e2e4\ninfo depth 9 score cp 31 pv e2e4 e7e5\n"
       "bestmove e2e4 ponder e7e5\n"},
  };
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"late-bestmove=20"})});
  for (const Case& c : cases) {
    Client client(bridge.port());
    client.send(c.sent);
    if (c.endInput) client.shutdownWrite();
    EXPECT_EQ(client.readToEnd(5s).value_or("(no end)"), c.expected) << c.name;
  }
  ASSERT_TRUE(log.waitForCount("connection end", 5));
  EXPECT_EQ(log.count("engine started"), 1);
  EXPECT_EQ(log.count("engine reset"), 0);
  EXPECT_EQ(log.count("session ended"), 0);
  EXPECT_EQ(log.count("copy ended"), 0);
}

// An engine that stops answering while a finished client waits for its last answers: the wait
// ends at the ready wait, the engine is stopped once, and the client's connection closes.
TEST(LastLines, AnEngineThatNeverAnswersIsStoppedAfterOneReadyWait) {
  Config cfg = testConfig();
  cfg.readyWait = 300ms;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({})});
  Client client(bridge.port());
  client.send("isready\n");
  ASSERT_TRUE(client.readUntil("readyok"));
  client.send("fake stopreading\nquit\n");
  EXPECT_TRUE(client.waitClosed(5s));
  ASSERT_TRUE(log.waitFor("connection end"));
  auto failed = log.matching({"engine reset after session failed"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("timed out waiting for readyok engine=fake"), std::string::npos)
      << failed[0];
  EXPECT_EQ(log.count("stopping engine process"), 1);
}

// Without a token an "AUTH ..." first line is a token meant for some bridge: it stays out of
// the engine's input (and its log file), and the log says so once. Later lines pass.
TEST(LastLines, AnAuthLineReachesNoEngineWhenTheBridgeHasNoToken) {
  TempDir dir;
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"record=" + dir.file("in")})});
  Client client(bridge.port());
  client.send("AUTH s3cret-token\nisready\nAUTH again\nisready\n");
  ASSERT_TRUE(client.readUntil("readyok"));
  ASSERT_TRUE(client.readUntil("readyok"));
  client.close();
  ASSERT_TRUE(log.waitFor("connection end"));
  const std::string in = dir.read("in");
  EXPECT_EQ(in.find("s3cret-token"), std::string::npos) << in;
  EXPECT_NE(in.find("AUTH again\n"), std::string::npos) << in;
  auto noted = log.matching({"auth line not passed"});
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace corvane
