// Real Stockfish through the bridge: the engine users know, over sessions that share one
// process, and over hand-overs from a client that leaves in the middle of a search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "testing/child.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

constexpr const char* kStockfish = "/usr/games/stockfish";

bool haveStockfish() { return ::access(kStockfish, X_OK) == 0; }

EngineSpec stockfishSpec() {
  EngineSpec spec = fakeEngineSpec({"ignored"}, "stockfish");
  spec.lc0Path = CORVANE_SOURCE_DIR "/tests/stockfish-wrapper";
  spec.execPathLabel = spec.lc0Path;
  return spec;
}

Config stockfishConfig() {
  Config cfg = testConfig();
  cfg.readyWait = 30s;
  return cfg;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string chomp(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The word after `key` on an engine line ("info depth 7 ... pv e2e4 e7e5", "pv" -> "e2e4").
std::string wordAfter(const std::string& line, const std::string& key) {
  const std::string spaced = " " + line;
  const std::string k = " " + key + " ";
  auto at = spaced.find(k);
  if (at == std::string::npos) return "";
  auto from = at + k.size();
  return spaced.substr(from, spaced.find(' ', from) - from);
}

TEST(Stockfish, TwoSessionsShareOneProcessAndGetLegalMoves) {
  if (!haveStockfish()) GTEST_SKIP() << "stockfish is not installed";
  LogCapture log;
  BridgeThread bridge(stockfishConfig(), {stockfishSpec()});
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

// The bestmove of a search to depth 8 from the start position, or nothing.
std::optional<std::string> bestMove(Client& c) {
  c.send("ucinewgame\nposition startpos\ngo depth 8\n");
  for (int n = 0; n < 200; ++n) {
    auto line = c.readLine(20s);
    if (!line) return std::nullopt;
    if (startsWith(*line, "bestmove ")) return wordAfter(chomp(*line), "bestmove");
  }
  return std::nullopt;
}

// Two Stockfish engines that share one port with -pools: two clients are served at once, each
// by an engine of its own; a third waits in the pool's line and gets the first engine that
// comes free, warm, with nothing of the last client's session.
TEST(Stockfish, APoolOfTwoServesTwoClientsAtOnceAndTheThirdGetsTheFirstFree) {
  if (!haveStockfish()) GTEST_SKIP() << "stockfish is not installed";
  Config cfg = stockfishConfig();
  cfg.pools = true;
  cfg.queueInfo = true;
  LogCapture log;
  EngineSpec sf0 = stockfishSpec();
  sf0.name = "sf0";
  EngineSpec sf1 = stockfishSpec();
  sf1.name = "sf1";
  BridgeThread bridge(cfg, {sf0, sf1});
  ASSERT_EQ(bridge.port(0), bridge.port(1));
  Client a(bridge.port());
  Client b(bridge.port());
  for (Client* c : {&a, &b}) {
    c->send("uci\nisready\n");
    ASSERT_TRUE(c->readUntil("readyok", 20s));
  }
  // Both search at the same time, on processes of their own.
  a.send("position startpos\ngo infinite\n");
  auto bMove = bestMove(b);
  ASSERT_TRUE(bMove);
  EXPECT_EQ(bMove->size(), 4u) << *bMove;
  EXPECT_EQ(log.count("engine started engine=sf0"), 1);
  EXPECT_EQ(log.count("engine started engine=sf1"), 1);
  const int pid0 = bridge.enginePid(0);
  const int pid1 = bridge.enginePid(1);
  EXPECT_NE(pid0, pid1);

  Client c(bridge.port());
  c.send("isready\n");
  EXPECT_EQ(c.readLine(20s), "info string corvane: sf0+sf1 is busy, 0 client(s) ahead of you\n");
  // B leaves first, so C gets sf1 while A's search goes on.
  b.send("quit\n");
  ASSERT_TRUE(b.waitClosed(20s));
  EXPECT_EQ(c.readLine(20s), "readyok\n");
  auto cMove = bestMove(c);
  ASSERT_TRUE(cMove);
  EXPECT_EQ(cMove->size(), 4u) << *cMove;
  std::vector<SessionInfo> sessions;
  bridge.onIo([&] { sessions = snapshotSessions(bridge.server().state); });
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].engineName, "sf0");
  EXPECT_EQ(sessions[1].engineName, "sf1");
  // A's search ran all along on sf0, and still answers.
  a.send("stop\n");
  bool stopped = false;
  for (int n = 0; n < 5000 && !stopped; ++n) {
    auto line = a.readLine(20s);
    if (!line) break;
    stopped = startsWith(*line, "bestmove ");
  }
  EXPECT_TRUE(stopped);
  // One process per engine served everything.
  EXPECT_EQ(bridge.enginePid(0), pid0);
  EXPECT_EQ(bridge.enginePid(1), pid1);
  EXPECT_EQ(log.count("engine started"), 2);
  EXPECT_EQ(log.count("engine reset"), 0);
}

// The "multipv" numbers of one search to depth 8 from the start position.
std::set<std::string> multipvSeen(Client& c) {
  std::set<std::string> seen;
  c.send("position startpos\ngo depth 8\n");
  for (int n = 0; n < 500; ++n) {
    auto line = c.readLine(20s);
    if (!line || startsWith(*line, "bestmove")) break;
    std::string pv = wordAfter(chomp(*line), "multipv");
    if (!pv.empty()) seen.insert(pv);
  }
  return seen;
}

// Client A sets MultiPV 3 and Hash 64 and leaves. With option reset on, client B analyses as
// the engine was set up; without it, B silently inherits A's three lines.
TEST(Stockfish, AClientsOptionsLeaveWithItWhenOptionResetIsOn) {
  if (!haveStockfish()) GTEST_SKIP() << "stockfish is not installed";
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "option reset on" : "option reset off");
    Config cfg = stockfishConfig();
    cfg.resetOptions = reset;
    LogCapture log;
    BridgeThread bridge(cfg, {stockfishSpec()});
    {
      Client a(bridge.port());
      a.send("uci\nsetoption name MultiPV value 3\nsetoption name Hash value 64\nisready\n");
      ASSERT_TRUE(a.readUntil("readyok", 20s));
      EXPECT_EQ(multipvSeen(a), (std::set<std::string>{"1", "2", "3"}));
      a.send("quit\n");
      ASSERT_TRUE(log.waitForCount("connection end", 1, 20s));
    }
    EXPECT_EQ(log.count("engine options reset engine=stockfish"), reset ? 1 : 0);
    if (reset) {
      EXPECT_TRUE(log.waitFor("options=[MultiPV, Hash]")) << log.matching({"options reset"}).at(0);
    }
    Client b(bridge.port());
    b.send("isready\n");
    ASSERT_TRUE(b.readUntil("readyok", 20s));
    const std::set<std::string> expected =
        reset ? std::set<std::string>{"1"} : std::set<std::string>{"1", "2", "3"};
    EXPECT_EQ(multipvSeen(b), expected);
    EXPECT_EQ(log.count("engine started"), 1);
  }
}

// The client whose search is cut short: an endless search from the start position, left once
// the engine has reported a depth, so that the search still runs when the client goes.
::testing::AssertionResult startEndlessSearch(Client& a) {
  if (!a.connected()) return ::testing::AssertionFailure() << "A could not connect";
  a.send("position startpos\ngo infinite\n");
  for (int n = 0; n < 1000; ++n) {
    auto line = a.readLine(20s);
    if (!line) return ::testing::AssertionFailure() << "A got no search output";
    if (startsWith(*line, "info depth ")) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "A got no depth line";
}

// The twenty legal replies to 1. e4. The next client searches after 1. e4, so every move it is
// shown is black's; the search it did not ask for ran from the start position, where every
// move is white's.
const std::set<std::string>& blackReplies() {
  static const std::set<std::string> moves = {
      "a7a6", "a7a5", "b7b6", "b7b5", "c7c6", "c7c5", "d7d6", "d7d5", "e7e6", "e7e5",
      "f7f6", "f7f5", "g7g6", "g7g5", "h7h6", "h7h5", "b8a6", "b8c6", "g8f6", "g8h6"};
  return moves;
}

constexpr int kNextDepth = 6;

// What the next client sees of its own exchange: "readyok" first and nothing before it, then
// after its "go depth 6" only the lines of that search, ending at its own "bestmove". Empty
// when so; otherwise what went wrong, with every line received.
std::string nextClientExchange(Client& b) {
  std::string seen;
  auto fail = [&](const std::string& why) { return why + "; received:\n" + seen; };
  auto first = b.readLine(20s);
  if (!first) return fail("no readyok");
  seen += *first;
  if (chomp(*first) != "readyok") return fail("a line before readyok");
  b.send("position startpos moves e2e4\ngo depth " + std::to_string(kNextDepth) + "\n");
  for (int n = 0; n < 200; ++n) {
    auto got = b.readLine(20s);
    if (!got) return fail("no bestmove");
    seen += *got;
    std::string line = chomp(*got);
    if (startsWith(line, "bestmove ")) {
      if (!blackReplies().count(wordAfter(line, "bestmove"))) return fail("not its bestmove");
      return "";
    }
    if (!startsWith(line, "info ")) return fail("neither info nor bestmove");
    std::string depth = wordAfter(line, "depth");
    if (!depth.empty() && std::atoi(depth.c_str()) > kNextDepth) return fail("too deep");
    std::string pv = wordAfter(line, "pv");
    if (!pv.empty() && !blackReplies().count(pv)) return fail("not its search");
  }
  return fail("no bestmove in 200 lines");
}

// How the next client comes to the engine while the last one searches.
enum class Arrival {
  kWaitingSilent,     // connected during the search, says nothing until the other has gone
  kWaitingWithCheck,  // connected during the search and sent "isready" at once
  kAfterLeave,        // connects just after the other has gone
};

struct HandOverCase {
  const char* name;
  Arrival arrival;
  int handOvers;
};

// One hand-over: A searches without end and leaves; B takes the engine. Empty when B saw only
// what it caused.
std::string handOver(BridgeThread& bridge, LogCapture& log, Arrival arrival) {
  std::optional<Client> b;
  Client a(bridge.port());
  if (auto started = startEndlessSearch(a); !started) return started.message();
  if (arrival != Arrival::kAfterLeave) {
    const int sessions = log.count("connection start");
    b.emplace(bridge.port());
    if (arrival == Arrival::kWaitingWithCheck) b->send("isready\n");
    // Counted by the bridge, so B is in line before A goes.
    if (!log.waitForCount("connection start", sessions + 1, 20s)) return "B never got in line";
  }
  a.close();
  if (!b) b.emplace(bridge.port());
  if (arrival != Arrival::kWaitingWithCheck) b->send("isready\n");
  return nextClientExchange(*b);
}

// After "stop" Stockfish answers "isready" at once and prints the stopped search's "bestmove"
// a moment later; whichever comes first, the end of that search belongs to nobody and must not
// reach the client served next, however it arrives.
TEST(Stockfish, NoLineOfALeavingClientsSearchReachesTheNextClient) {
  if (!haveStockfish()) GTEST_SKIP() << "stockfish is not installed";
  // Fifty of each: a handshake that ends at its readyok lets a third or more of them leak, so
  // every row catches it alone; a hand-over takes a few milliseconds, sanitizers included.
  const HandOverCase cases[] = {
      {"B waits silently", Arrival::kWaitingSilent, 50},
      {"B waits having sent isready", Arrival::kWaitingWithCheck, 50},
      {"B arrives after A left", Arrival::kAfterLeave, 50},
  };
  LogCapture log;
  BridgeThread bridge(stockfishConfig(), {stockfishSpec()});
  for (const HandOverCase& c : cases) {
    for (int i = 0; i < c.handOvers; ++i) {
      std::string wrong = handOver(bridge, log, c.arrival);
      ASSERT_EQ(wrong, "") << c.name << ", hand-over " << i + 1;
    }
  }
  // Every hand-over found the engine ready: none failed a reset, one process served them all.
  EXPECT_EQ(log.count("engine reset"), 0) << log.matching({"engine reset"}).front();
  EXPECT_EQ(log.count("engine started"), 1);
}

// A client that leaves in the middle of a line leaves the engine's input reader mid-line too:
// "stop" written straight after would read as "xstop", an unknown command, and the search would
// go on. The handshake ends the cut line first.
TEST(Stockfish, ALineCutShortByALeavingClientDoesNotSwallowTheStop) {
  if (!haveStockfish()) GTEST_SKIP() << "stockfish is not installed";
  LogCapture log;
  BridgeThread bridge(stockfishConfig(), {stockfishSpec()});
  {
    Client one(bridge.port());
    ASSERT_TRUE(startEndlessSearch(one));
    one.send("x");
    // Leaves by ending its input rather than by a reset, so that the "x" is sure to be read
    // and forwarded before the session ends.
    one.shutdownWrite();
    ASSERT_TRUE(one.waitClosed(20s));
  }
  Client two(bridge.port());
  two.send("isready\n");
  auto first = two.readLine(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "readyok\n");
  // A search that still ran would report its next depth well within a second.
  EXPECT_TRUE(two.quietFor(1s)) << two.readLine(1ms).value_or("(closed)");
  EXPECT_EQ(log.count("engine reset"), 0);
  EXPECT_EQ(log.count("engine started"), 1);
}

// What Stockfish itself prints for `input`: a local engine answers every line it read before
// its quit or the end of its input.
std::string localAnswers(const std::string& input) {
  TempDir dir;
  std::string in = dir.write("in", input);
  Child sh({"/bin/sh", "-c", std::string(kStockfish) + " < '" + in + "'"});
  EXPECT_EQ(sh.finish(20s), 0);
  // The banner it prints at start-up goes before any client's session through the bridge.
  std::string out = sh.output();
  if (out.rfind("Stockfish ", 0) == 0) out.erase(0, out.find('\n') + 1);
  return out;
}

// The same answers as a client of the bridge gets them: without the options that name files,
// which are the operator's.
std::string withoutLockedOptions(std::string answer) {
  for (const char* name : {"Debug Log File", "SyzygyPath", "EvalFile"}) {
    const std::string head = std::string("option name ") + name + " type string";
    std::size_t at = answer.find(head);
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos) answer.erase(at, answer.find('\n', at) + 1 - at);
  }
  return answer;
}

// A GUI that probes an engine writes "uci" and "quit" in one go and expects the uciok; one that
// ends its input after "isready" expects the readyok. Through the bridge, raw and through
// corvane-connect, the client gets what Stockfish run locally prints, and the engine serves on.
TEST(Stockfish, TheLastLinesOfAClientGetTheAnswersALocalEngineGives) {
  if (!haveStockfish()) GTEST_SKIP() << "stockfish is not installed";
  LogCapture log;
  BridgeThread bridge(stockfishConfig(), {stockfishSpec()});
  const std::string addr = "127.0.0.1:" + std::to_string(bridge.port());
  struct Case {
    const char* name;
    std::string input;  // the client's lines
    bool quit;          // ends with "quit" (else with the end of input alone)
  } cases[] = {
      {"uci, quit", "uci\n", true},
      {"uci, isready, quit", "uci\nisready\n", true},
      {"uci, isready, end of input", "uci\nisready\n", false},
  };
  int sessions = 0;
  for (const Case& c : cases) {
    const std::string sent = c.input + (c.quit ? "quit\n" : "");
    const std::string local = withoutLockedOptions(localAnswers(sent));
    ASSERT_NE(local.find("uciok\n"), std::string::npos) << local;
    {
      Client raw(bridge.port());
      raw.send(sent);
      if (!c.quit) raw.shutdownWrite();
      EXPECT_EQ(raw.readToEnd(20s).value_or("(no end)"), local) << c.name << ", raw";
    }
    {
      Child connect({CORVANE_CONNECT_BIN, addr});
      connect.write(sent);
      connect.closeInput();
      EXPECT_EQ(connect.finish(20s), 0) << c.name;
      EXPECT_EQ(connect.output(), local) << c.name << ", through corvane-connect";
    }
    sessions += 2;
    ASSERT_TRUE(log.waitForCount("connection end", sessions, 20s));
  }
  EXPECT_EQ(log.count("engine started"), 1);
  EXPECT_EQ(log.count("engine reset"), 0);
}

}  // namespace
}  // namespace corvane
