#include "base/async.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/io_context.hpp>

#include "base/line_reader.h"
#include "engine/line_queue.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::vector<int> order;
  auto worker = [&](int id) -> asio::awaitable<void> {
    co_await mu.lock();
    order.push_back(id);
    asio::steady_timer t(io, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    mu.unlock();
  };
  for (int i = 0; i < 5; ++i) spawnTask(io.get_executor(), "worker", worker(i));
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutex, SecondLockerHasNotRunYetWhileTheFirstHolds) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  ASSERT_TRUE(mu.tryLock());
  bool got = false;
  auto second = [&]() -> asio::awaitable<void> {
    co_await mu.lock();
    got = true;
  };
  spawnTask(io.get_executor(), "second", second());
  io.poll();
  EXPECT_FALSE(got);
  EXPECT_EQ(mu.waiting(), 1u);
  mu.unlock();
  io.poll();
  EXPECT_TRUE(got);
  EXPECT_TRUE(mu.locked());
}

// Waiters race their place in line against a signal of their own (a client that leaves). A
// waiter whose race is lost before its turn never gets the lock, the others keep their order,
// and a lock handed to a ticket in the very turn its race is lost is passed on, not lost.
TEST(AsyncMutex, TicketGivenUpBeforeItsTurnLeavesTheLineAndNeverGetsTheLock) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  ASSERT_TRUE(mu.tryLock());
  std::vector<std::unique_ptr<Event>> leave;
  std::vector<int> got;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    AsyncMutex::Ticket t(mu);
    auto first = co_await (t.wait() || leave[id]->wait());
    if (first.index() == 1) co_return;  // the ticket leaves the line here
    EXPECT_TRUE(t.granted());
    got.push_back(id);
  };
  for (int i = 0; i < 5; ++i) leave.push_back(std::make_unique<Event>(io.get_executor()));
  for (int i = 0; i < 5; ++i) spawnTask(io.get_executor(), "waiter", waiter(i));
  io.poll();
  EXPECT_EQ(mu.waiting(), 5u);
  leave[1]->raise();
  leave[3]->raise();
  io.poll();
  EXPECT_EQ(mu.waiting(), 3u);
  // Waiter 0 is told to leave and, in the same turn, is handed the lock: its leaving wins the
  // race, and its ticket passes the lock on when it goes.
  leave[0]->raise();
  mu.unlock();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{2, 4}));
  EXPECT_FALSE(mu.locked());
  EXPECT_EQ(mu.waiting(), 0u);
}

TEST(Mailbox, TakeWhoseWaitIsCancelledGivesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Mailbox<std::string> box(io.get_executor());
  Event stop(io.get_executor());
  std::optional<std::optional<std::string>> taken;
  auto taker = [&]() -> asio::awaitable<void> {
    auto first = co_await (box.take() || stop.wait());
    if (first.index() == 0) taken = std::get<0>(first);
    else taken = std::optional<std::string>();
  };
  spawnTask(io.get_executor(), "taker", taker());
  io.poll();
  stop.raise();
  io.poll();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  box.put("late");
  EXPECT_EQ(box.peek(), "late");
}

TEST(Event, WakesEveryWaiterAndStaysRaised) {
  asio::io_context io;
  Event ev(io.get_executor());
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await ev.wait();
    ++woken;
  };
  for (int i = 0; i < 3; ++i) spawnTask(io.get_executor(), "waiter", waiter());
  io.poll();
  EXPECT_EQ(woken, 0);
  ev.raise();
  io.poll();
  EXPECT_EQ(woken, 3);
  spawnTask(io.get_executor(), "late", waiter());
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 4);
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

// Reads every line of `input` (fed in pieces) through a LineReader with a small buffer.
std::vector<std::pair<std::string, std::string>> readAll(const std::string& input,
                                                         std::size_t initial, std::size_t limit) {
  asio::io_context io;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  asio::posix::stream_descriptor rd(io, fds[0]);
  std::thread writer([&] {
    for (std::size_t off = 0; off < input.size(); off += 7) {
      auto n = ::write(fds[1], input.data() + off, std::min<std::size_t>(7, input.size() - off));
      (void)n;
    }
    ::close(fds[1]);
  });
  LineReader<asio::posix::stream_descriptor> reader(rd, initial, limit, "read |0");
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    std::optional<LineRead> got = reader.tryTakeLine();
    if (!got) got = testing::runFor(io, reader.readLine(), 5s);
    if (!got) break;
    out.emplace_back(std::string(got->line), got->err ? got->err.message() : "");
    if (got->err) break;
  }
  writer.join();
  return out;
}

TEST(LineReader, CutsLinesGrowsForLongOnesAndBoundsThem) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(readAll("a\nbb\r\n\nlast", 4, 64),
            (Lines{{"a\n", ""}, {"bb\r\n", ""}, {"\n", ""}, {"last", "EOF"}}));
  std::string longLine(40, 'x');
  EXPECT_EQ(readAll(longLine + "\nz\n", 4, 64), (Lines{{longLine + "\n", ""}, {"z\n", ""}, {"", "EOF"}}));
  // A line must fit the limit together with its line feed.
  std::string fits(63, 'y');
  EXPECT_EQ(readAll(fits + "\n", 4, 64), (Lines{{fits + "\n", ""}, {"", "EOF"}}));
  auto tooLong = readAll(std::string(64, 'y') + "\n", 4, 64);
  ASSERT_EQ(tooLong.size(), 1u);
  EXPECT_EQ(tooLong[0].second, "line longer than 63 bytes");
}

}  // namespace
}  // namespace corvane
