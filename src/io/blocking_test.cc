#include "io/blocking.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace corvane {
namespace {

// Runs `task` on `io` until it finishes or ten seconds pass; nullopt when it did not finish.
template <typename T>
std::optional<T> runToEnd(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(10));
  return out;
}

struct Threads {
  std::thread::id work;
  std::thread::id resumed;
};

asio::awaitable<int> answerOnPool(Threads* seen) {
  // Closures are named before the co_await: g++ 12 mishandles a temporary closure there.
  auto work = [seen] {
    seen->work = std::this_thread::get_id();
    return 42;
  };
  int v = co_await runBlocking(std::move(work));
  seen->resumed = std::this_thread::get_id();
  co_return v;
}

TEST(Blocking, RunsWorkOnThePoolAndResumesOnTheIoThread) {
  asio::io_context io;
  Threads seen;
  auto got = runToEnd(io, answerOnPool(&seen));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
  EXPECT_NE(seen.work, std::this_thread::get_id());
  EXPECT_NE(seen.work, std::thread::id());
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

struct Handshake {
  std::atomic<bool> started{false};
  std::promise<void> release;
};

// The pool work waits for a release that only the io thread gives, once it has seen the
// work start: were the work run on the io thread, the release could never come.
asio::awaitable<bool> blockUntilReleased(std::shared_ptr<Handshake> h) {
  std::shared_future<void> released = h->release.get_future().share();
  auto work = [h, released] {
    h->started = true;
    return released.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  bool inTime = co_await runBlocking(std::move(work));
  co_return inTime;
}

asio::awaitable<bool> releaseOnceStarted(std::shared_ptr<Handshake> h) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!h->started) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  h->release.set_value();
  co_return true;
}

TEST(Blocking, KeepsTheIoThreadFreeWhileWorkBlocks) {
  asio::io_context io;
  auto h = std::make_shared<Handshake>();
  asio::co_spawn(io, releaseOnceStarted(h), [](std::exception_ptr e, bool) {
    if (e) std::rethrow_exception(e);
  });
  auto got = runToEnd(io, blockUntilReleased(h));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

asio::awaitable<bool> runVoid(std::thread::id* work) {
  auto record = [work] { *work = std::this_thread::get_id(); };
  co_await runBlocking(std::move(record));
  co_return true;
}

TEST(Blocking, RunsWorkWithoutAResult) {
  asio::io_context io;
  std::thread::id work;
  auto got = runToEnd(io, runVoid(&work));
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(work, std::this_thread::get_id());
  EXPECT_NE(work, std::thread::id());
}

}  // namespace
}  // namespace corvane
