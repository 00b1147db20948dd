#include "engine/books.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using Read = EngineBooks::Read;

// One step of a conversation: a client line given (">" in front), the bridge's hand-over
// ("HANDOVER"), or a line the engine printed with what the books make of it.
struct Step {
  std::string line;
  Read read = Read::kLine;
};

void play(EngineBooks& books, const std::vector<Step>& steps, const char* name) {
  for (const Step& s : steps) {
    if (s.line == "HANDOVER") {
      books.handOverSent(books.owes());
    } else if (s.line.starts_with(">")) {
      books.clientSent(s.line.substr(1), true);
    } else {
      EXPECT_EQ(books.read(s.line) == Read::kBridgeReadyok, s.read == Read::kBridgeReadyok)
          << name << ": " << s.line;
    }
  }
}

// Conversations as Stockfish and lc0 hold them (each engine's habits are in the case's name),
// and what the books conclude: whether a search may still be open (so the hand-over needs
// its barrier) and whether the engine owes nothing once the hand-over's readyok is read.
TEST(EngineBooks, CountSearchesUntilTheirAnswerAndSettleThemAtTheBarrier) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool owes;
    std::string handOver;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, false, "stop\nisready\n"},
      {"a search answered", {{">go depth 5\n"}, {"info depth 1\n"}, {"bestmove e2e4\n"}},
       false, "stop\nisready\n"},
      {"a search still running", {{">go infinite\n"}, {"info depth 9\n"}}, true,
       "stop\nucinewgame\nisready\n"},
      {"stockfish: position during a search leaves it running",
       {{">go infinite\n"}, {">position startpos moves e2e4\n"}}, true,
       "stop\nucinewgame\nisready\n"},
      {"lc0: a superseded search has no answer, the last one has",
       {{">go infinite\n"}, {">go infinite\n"}, {">stop\n"}, {"bestmove d2d4\n"}}, true,
       "stop\nucinewgame\nisready\n"},
      {"stockfish: two searches, two answers",
       {{">go depth 3\n"}, {">go depth 3\n"}, {"bestmove e2e4\n"}, {"bestmove e2e4\n"}}, false,
       "stop\nisready\n"},
      {"a perft total ends a search without a bestmove",
       {{">go perft 3\n"}, {"a2a3: 380\n"}, {"Nodes searched: 8902\n"}}, false,
       "stop\nisready\n"},
      {"lc0's error for a go it cannot run does not count as an answer",
       {{">go nodes 1\n"}, {"error Cannot read weights\n"}}, true,
       "stop\nucinewgame\nisready\n"},
      {"an answer without a search changes nothing", {{"bestmove e2e4\n"}}, false,
       "stop\nisready\n"},
  };
  for (const Case& c : cases) {
    EngineBooks books;
    play(books, c.steps, c.name);
    EXPECT_EQ(books.owes(), c.owes) << c.name;
    EXPECT_EQ(books.handOverText(), c.handOver) << c.name;
    const std::uint64_t asked = books.handOverSent(books.owes());
    EXPECT_EQ(books.read("readyok\n"), Read::kBridgeReadyok) << c.name;
    EXPECT_EQ(books.bridgeAnswered(), asked) << c.name;
    EXPECT_FALSE(books.owes()) << c.name << ": the barrier settles every search";
  }
}

TEST(EngineBooks, TellTheBridgesReadyokFromTheClientsInOrder) {
  EngineBooks books;
  play(books,
       {{">isready\n"},
        {">go infinite\n"},
        {">isready\n"},
        {"HANDOVER"},
        {"readyok\n", Read::kLine},
        {" \treadyok\r", Read::kLine},
        {"info string readyok\n", Read::kLine},
        {"READYOK\n", Read::kLine}},
       "two of the client's, then the bridge's");
  EXPECT_EQ(books.bridgeAnswered(), 0u);
  EXPECT_TRUE(books.owes()) << "the bridge's readyok has not come yet";
  EXPECT_EQ(books.read("readyok\n"), Read::kBridgeReadyok);
  EXPECT_EQ(books.bridgeAnswered(), 1u);
  EXPECT_FALSE(books.owes());
  EXPECT_EQ(books.readyPending(), 0u);
  // A readyok nobody asked for is relayed like any line.
  EXPECT_EQ(books.read("readyok\n"), Read::kLine);
}

TEST(EngineBooks, AnIsreadyCutShortCountsOnlyWhenItsTextGotIn) {
  EngineBooks books;
  books.clientSent("isre", false);
  EXPECT_EQ(books.readyPending(), 0u);
  books.clientSent("isready\n", true);
  EXPECT_EQ(books.readyPending(), 1u);
  books.clientSent("go inf", false);  // a search may start on what got in
  EXPECT_TRUE(books.owes());
}

TEST(EngineBooks, OnlyTheBarrierThatWasAskedForSettlesTheSearches) {
  EngineBooks books;
  // A plain hand-over (nothing open), then a search starts and a later barrier settles it.
  const std::uint64_t plain = books.handOverSent(false);
  books.clientSent("go infinite\n", true);
  EXPECT_EQ(books.read("readyok\n"), Read::kBridgeReadyok);
  EXPECT_EQ(books.bridgeAnswered(), plain);
  EXPECT_TRUE(books.owes()) << "a readyok without the barrier settles nothing";
  books.handOverSent(true);
  EXPECT_EQ(books.read("readyok\n"), Read::kBridgeReadyok);
  EXPECT_FALSE(books.owes());
}

}  // namespace
}  // namespace corvane
