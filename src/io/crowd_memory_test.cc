#include "io/crowd_memory.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace corvane {
namespace {

// A crowd's fall is trimmed once it reaches a quarter of its peak, then again each time it
// falls to a quarter of what was left, down to its last few; small crowds never.
TEST(CrowdMemory, TrimsWhenTheCountFallsToAQuarterOfItsPeak) {
  asio::io_context io;
  CrowdMemory small;
  for (std::int64_t n = 1; n < CrowdMemory::kTrimFloor; ++n) small.opened(n, io.get_executor());
  EXPECT_FALSE(small.wouldTrim(0));

  CrowdMemory crowd;
  for (std::int64_t n = 1; n <= 4000; ++n) crowd.opened(n, io.get_executor());
  struct Step {
    std::int64_t open;
    bool trims;
  } steps[] = {{3000, false}, {1001, false}, {1000, true}, {999, false}, {251, false},
               {250, true},   {63, false},   {62, true},   {15, true},   {3, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.open);
    EXPECT_EQ(crowd.wouldTrim(s.open), s.trims);
    crowd.closed(s.open);
  }
  // The crowd has gone: a few clients that come and go are no crowd.
  crowd.opened(40, io.get_executor());
  EXPECT_FALSE(crowd.wouldTrim(10));
  // A new crowd on top of what was left: its own peak counts.
  for (std::int64_t n = 1; n <= 2000; ++n) crowd.opened(n, io.get_executor());
  EXPECT_FALSE(crowd.wouldTrim(501));
  EXPECT_TRUE(crowd.wouldTrim(500));
}

// The reactor's records are taken in batches ahead of the count, once the count is worth it,
// and each batch leaves no descriptor open.
TEST(CrowdMemory, TakesTheReactorsRecordsInBatchesAhead) {
  asio::io_context io;
  CrowdMemory crowd;
  crowd.opened(CrowdMemory::kRecordFloor - 1, io.get_executor());
  EXPECT_EQ(crowd.records(), 0);
  const int lowest = ::dup(0);
  ::close(lowest);
  crowd.opened(CrowdMemory::kRecordFloor, io.get_executor());
  EXPECT_EQ(crowd.records(), CrowdMemory::kRecordBatch);
  const std::int64_t half = CrowdMemory::kRecordBatch / 2;
  crowd.opened(half, io.get_executor());
  EXPECT_EQ(crowd.records(), CrowdMemory::kRecordBatch);
  crowd.opened(half + 1, io.get_executor());
  EXPECT_EQ(crowd.records(), 2 * CrowdMemory::kRecordBatch);
  const int next = ::dup(0);
  EXPECT_EQ(next, lowest);
  ::close(next);
}

}  // namespace
}  // namespace corvane
