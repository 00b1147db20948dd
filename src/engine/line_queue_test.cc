#include "engine/line_queue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "testing/harness.h"

namespace corvane {
namespace {

TEST(LineQueue, LineThatWouldPassTheByteBudgetWaitsUntilALineIsTaken) {
  asio::io_context io;
  LineQueue q(io.get_executor(), 100, 10);
  Event never(io.get_executor());
  std::string a = "aaaa\n", b = "bbbb\n", small = "c\n";
  ASSERT_TRUE(q.tryPush(a));
  ASSERT_TRUE(q.tryPush(b));
  EXPECT_EQ(q.bytes(), 10u);
  // Two lines of a hundred allowed, but no byte left: even a short line does not fit.
  EXPECT_FALSE(q.tryPush(small));
  EXPECT_EQ(small, "c\n");

  bool queued = false;
  auto producer = [&]() -> asio::awaitable<void> { queued = co_await q.push("dddd\n", never); };
  spawnTask(io.get_executor(), "producer", producer());
  io.poll();
  EXPECT_FALSE(queued);
  EXPECT_EQ(q.size(), 2u);

  EXPECT_EQ(q.tryPop(), "aaaa\n");
  io.restart();
  io.poll();
  EXPECT_TRUE(queued);
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(q.tryPop(), "bbbb\n");
  EXPECT_EQ(q.tryPop(), "dddd\n");
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(LineQueue, LineLongerThanTheByteBudgetIsTakenIntoAnEmptyQueueOnly) {
  asio::io_context io;
  LineQueue q(io.get_executor(), 100, 10);
  std::string big(1024 * 1024, 'x'), next = "y\n";
  const char* bigData = big.data();
  ASSERT_TRUE(q.tryPush(big));
  EXPECT_FALSE(q.tryPush(next));
  auto out = q.tryPop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1024u * 1024);
  EXPECT_EQ(out->data(), bigData);  // moved through, never copied
  EXPECT_TRUE(q.tryPush(next));
}

}  // namespace
}  // namespace corvane
