/*
 * Table-driven tests of three relay helpers. RefusalWatch is fed chunk by chunk and checked for
 * what each chunk releases and for its final state. QuitWatch is checked for which feed reports
 * the end of a quit line. scanEntry is checked line by line. Each case builds a fresh watch, so no
 * held bytes or partial line carry over between cases.
 */
#include "cmd/corvane-connect/relay.h"

#include <gtest/gtest.h>

namespace corvane::connect {
namespace {

// The cases cover a refusal split over two reads, and bytes after a complete refusal being dropped
// with it. They also cover a lone "u" held until "ciok\n" shows it differs, an empty chunk that
// changes nothing, and "\r\n" passing because the comparison is byte-exact.
TEST(RefusalWatch, HoldsOnlyWhatMayStillSpellTheRefusal) {
  enum class End { kUndecided, kPassed, kRefused };
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> released;  // what each chunk lets through
    End end;
  } cases[] = {
      {{"unauthorized\n"}, {""}, End::kRefused},
      {{"unau", "thorized\n"}, {"", ""}, End::kRefused},
      {{"unauthorized\nid name x\n"}, {""}, End::kRefused},
      {{"id name Stockfish\n"}, {"id name Stockfish\n"}, End::kPassed},
      {{"u", "ciok\n"}, {"", "uciok\n"}, End::kPassed},
      {{"un", "", "known\n"}, {"", "", "unknown\n"}, End::kPassed},
      {{"unauthorized"}, {""}, End::kUndecided},
      {{"unauthorized", "x\n"}, {"", "unauthorizedx\n"}, End::kPassed},
      {{"unauthorized\r\n"}, {"unauthorized\r\n"}, End::kPassed},
  };
  for (const Case& c : cases) {
    RefusalWatch w;
    std::string what = c.chunks.front();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // take may only be called while undecided, so every chunk, including the last, must arrive
      // before a decision.
      ASSERT_FALSE(w.passed() || w.refused()) << what;
      EXPECT_EQ(w.take(c.chunks[i]), c.released[i]) << what << " chunk " << i;
    }
    EXPECT_EQ(w.passed(), c.end == End::kPassed) << what;
    EXPECT_EQ(w.refused(), c.end == End::kRefused) << what;
    // refusalBegun holds only for the case that ends undecided with bytes still held.
    EXPECT_EQ(w.refusalBegun(), c.end == End::kUndecided) << what;
  }
}

TEST(QuitWatch, SeesAQuitLineAcrossReads) {
  struct Case {
    std::vector<std::string> chunks;
    // In the 40-space case the line passes the 32-byte cap before "quit" arrives, so it is
    // overlong and ignored, though trimmed it would read "quit".
    int quitAt;  // index of the chunk that completes the quit line, -1 for none
  } cases[] = {
      {{"uci\n", "quit\n"}, 1},
      {{"qu", "it", "\n"}, 2},
      {{"isready\nquit\n"}, 0},
      {{" quit \r\n"}, 0},
      {{"quit"}, -1},
      {{"quitter\n", "stop\n"}, -1},
      {{"position startpos moves e2e4 quit\n"}, -1},
      {{std::string(40, ' ') + "quit\n"}, -1},
      {{std::string(40, 'x') + "\nquit\n"}, 0},
  };
  for (const Case& c : cases) {
    QuitWatch w;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(w.feed(c.chunks[i]), static_cast<int>(i) == c.quitAt) << c.chunks[0] << " " << i;
    }
  }
}

TEST(ScanEntry, NamesTheEngineAndTheAddressToConnectTo) {
  struct Case {
    std::string line, shown;
  } cases[] = {
      {"ZEV_A64DED_10.1.2.3_5555_big-net", "big-net 10.1.2.3:5555"},
      {"ZEV_A64DED_gpu-box_5556_small_net_2", "small_net_2 gpu-box:5556"},
      {"ZEV_A64DED_2001:db8::5_5555_lc0", "lc0 [2001:db8::5]:5555"},
      {"ZEV_A64DED_my_host_5555_lc0", "lc0 my_host:5555"},
      {"ZEV_A64DED_host_x5_name", "ZEV_A64DED_host_x5_name"},
      {"something else", "something else"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanEntry(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace corvane::connect
