#include "engine/in_flight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using Taken = InFlight::Taken;

// A line the engine was given (">" in front) or printed.
struct Step {
  std::string line;
  Taken taken = Taken::kRelay;  // for a printed line: what it is to the client
};

std::string name(Taken t) {
  switch (t) {
    case Taken::kRelay:
      return "relay";
    case Taken::kAnswer:
      return "answer";
    case Taken::kStale:
      return "stale";
    case Taken::kReadyok:
      return "readyok";
  }
  return "?";
}

// Conversations as Stockfish and lc0 hold them (each engine's habits are in the case's name),
// and what the bridge concludes at their end: whether the last search may still print its
// answer after the readyok that follows.
TEST(InFlight, TellsWhetherTheLastSearchStillOwesItsAnswer) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool owesAnswer;
  } cases[] = {
      {"nothing searched", {{">uci"}, {"uciok"}, {">isready"}, {"readyok", Taken::kReadyok}},
       false},
      {"a search answered", {{">go depth 5"}, {"info depth 5"}, {"bestmove e2e4", Taken::kAnswer}},
       false},
      {"a search running", {{">go infinite"}, {"info depth 1"}}, true},
      {"Stockfish: two searches, the first answered",
       {{">go infinite"}, {">go infinite"}, {"bestmove e2e4", Taken::kAnswer}}, true},
      {"lc0: a search dropped by the next go, the last one answered",
       {{">go infinite"}, {">go nodes 5"}, {"bestmove e2e4", Taken::kAnswer}}, true},
      {"a new game after the search", {{">go infinite"}, {">ucinewgame"}}, false},
      {"a position after the search (Stockfish searches on)",
       {{">go infinite"}, {">position startpos"}}, true},
      {"Stockfish's perft total", {{">go perft 2"}, {"a2a3: 20"}, {"Nodes searched: 400", Taken::kAnswer}},
       false},
      {"lc0's perft", {{">go perft 2"}, {"error Unexpected token: perft", Taken::kAnswer}}, false},
      {"lc0 without weights",
       {{">go"}, {"error Cannot read weights", Taken::kAnswer}}, false},
      {"a bestmove no go asked for, with no late one pending", {{">flood 2"}, {"bestmove e2e4"}},
       false},
      {"Stockfish's bench prints bestmoves of its own",
       {{">bench"}, {"bestmove e2e4"}, {"bestmove d2d4"}}, false},
      {"readyok with more on its line is no readyok",
       {{">isready"}, {"info string readyok"}, {"readyok", Taken::kReadyok}}, false},
  };
  for (const Case& c : cases) {
    InFlight f;
    for (const Step& s : c.steps) {
      if (s.line[0] == '>') {
        f.noteSent(s.line.substr(1) + "\n");
      } else {
        EXPECT_EQ(name(f.noteTaken(s.line + "\n")), name(s.taken)) << c.name << ": " << s.line;
      }
    }
    EXPECT_EQ(f.owesAnswer(), c.owesAnswer) << c.name;
  }
}

// Every isready is answered in order: only the answer to the last one written makes the
// engine ready, and a readyok nobody asked for changes nothing.
TEST(InFlight, IsReadyOnlyWhenEveryIsreadyIsAnswered) {
  InFlight f;
  EXPECT_EQ(f.noteTaken("readyok\n"), Taken::kReadyok);
  EXPECT_TRUE(f.ready());
  f.noteSent("isready\n");
  f.noteSent("isready\n");
  f.noteTaken(" readyok \n");
  EXPECT_FALSE(f.ready());
  f.noteTaken("readyok\r\n");
  EXPECT_TRUE(f.ready());
}

// After a hand-over the next client starts with no search: the late bestmove of the search
// the last client left is not its answer, while the bestmove of its own search is. Without a
// late bestmove pending, a bestmove no "go" asked for is the client's (an engine's own
// command printed it).
TEST(InFlight, AfterAHandOverOnlyALateBestmoveIsStale) {
  InFlight f;
  f.noteSent("go infinite\n");
  f.noteSent("go infinite\n");
  f.handedOver(true);
  EXPECT_FALSE(f.searching());
  f.noteSent("go nodes 10\n");
  EXPECT_EQ(f.noteTaken("bestmove d2d4\n"), Taken::kAnswer);
  EXPECT_EQ(f.noteTaken("bestmove e2e4\n"), Taken::kStale);
  EXPECT_EQ(f.noteTaken("bestmove e2e4\n"), Taken::kRelay);

  f.handedOver(false);
  EXPECT_EQ(f.noteTaken("bestmove e2e4\n"), Taken::kRelay);
}

}  // namespace
}  // namespace corvane
