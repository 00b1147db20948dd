#include "io/async.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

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

// A task that waits for the first of several tickets waits on one notifier they all wake; a
// grant that comes between its look at the tickets and its wait is not missed.
TEST(AsyncMutex, TicketsWakeASharedNotifierAndNoGrantIsMissed) {
  asio::io_context io;
  AsyncMutex a(io.get_executor());
  AsyncMutex b(io.get_executor());
  ASSERT_TRUE(a.tryLock());
  ASSERT_TRUE(b.tryLock());
  Notifier wake(io.get_executor());
  AsyncMutex::Ticket onA(a, &wake);
  AsyncMutex::Ticket onB(b, &wake);
  const unsigned long long seen = wake.generation();
  b.unlock();  // before the wait begins
  EXPECT_TRUE(onB.granted());
  bool woken = false;
  auto waiter = [&]() -> asio::awaitable<void> { woken = co_await wake.waitAfter(seen); };
  spawnTask(io.get_executor(), "waiter", waiter());
  io.poll();
  EXPECT_TRUE(woken);
  // And one that comes while it waits.
  woken = false;
  io.restart();
  auto later = [&]() -> asio::awaitable<void> {
    woken = co_await wake.waitAfter(wake.generation());
  };
  spawnTask(io.get_executor(), "waiter", later());
  io.poll();
  EXPECT_FALSE(woken);
  EXPECT_FALSE(onA.granted());
  a.unlock();
  io.poll();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(onA.granted());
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

// A ticket that moves (into a lease, out of a list) takes its place in the line with it.
TEST(AsyncMutex, ATicketThatMovesKeepsItsPlace) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  ASSERT_TRUE(mu.tryLock());
  std::vector<std::optional<AsyncMutex::Ticket>> tickets(3);
  for (auto& t : tickets) t.emplace(mu);
  AsyncMutex::Ticket moved(std::move(*tickets[1]));
  AsyncMutex::Ticket assigned;
  assigned = std::move(*tickets[0]);
  EXPECT_EQ(mu.waiting(), 3u);
  EXPECT_FALSE(tickets[0]->granted());
  mu.unlock();
  EXPECT_TRUE(assigned.granted());
  EXPECT_FALSE(moved.granted());
  assigned.release();
  EXPECT_TRUE(moved.granted());
  EXPECT_FALSE(tickets[2]->granted());
  tickets.clear();  // the moved-from ones hold nothing; the last leaves the line
  EXPECT_EQ(mu.waiting(), 0u);
  moved.release();
  EXPECT_FALSE(mu.locked());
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


}  // namespace
}  // namespace corvane
