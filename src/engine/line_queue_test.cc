#include "engine/line_queue.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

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

TEST(LineQueue, ConsumersGetEveryQueuedLineAfterTheCloseThenTheEnd) {
  asio::io_context io;
  LineQueue q(io.get_executor(), 2);
  Event never(io.get_executor());
  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) co_await q.push(std::to_string(i), never);
    q.close();
  };
  spawnTask(io.get_executor(), "producer", producer());
  io.poll();
  EXPECT_EQ(q.size(), 2u);  // full: the producer waits instead of dropping
  std::vector<std::string> got;
  for (;;) {
    auto line = testing::runFor(io, q.pop(), 2s);
    ASSERT_TRUE(line.has_value());
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_TRUE(q.finished());
}

// A consumer races the queue against a stop signal, and the line comes in the same turn as
// the stop: the race may go either way, but the line must stay queued for the next consumer.
TEST(LineQueue, LineThatComesAsTheRaceIsLostStaysQueued) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  LineQueue q(io.get_executor(), 4);
  Event stop(io.get_executor());
  bool raced = false;
  auto consumer = [&]() -> asio::awaitable<void> {
    co_await (q.waitReadable() || stop.wait());
    raced = true;
  };
  spawnTask(io.get_executor(), "consumer", consumer());
  io.poll();
  stop.raise();
  std::string line = "bestmove e2e4\n";
  ASSERT_TRUE(q.tryPush(line));
  io.poll();
  EXPECT_TRUE(raced);
  EXPECT_EQ(q.tryPop(), "bestmove e2e4\n");
}

TEST(LineQueue, ProducerGivesUpOnAFullQueueOnceTheGiveUpSignalIsRaised) {
  asio::io_context io;
  LineQueue q(io.get_executor(), 1);
  Event exited(io.get_executor());
  std::optional<bool> second;
  auto producer = [&]() -> asio::awaitable<void> {
    co_await q.push("a", exited);
    bool ok = co_await q.push("b", exited);
    second = ok;
  };
  spawnTask(io.get_executor(), "producer", producer());
  io.poll();
  EXPECT_FALSE(second.has_value());
  exited.raise();
  io.poll();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace corvane
