// Coroutine primitives for the io thread: a one-shot signal (Event), a one-slot mailbox
// (Mailbox), a first-come-first-served async mutex (AsyncMutex) and a wake-up notifier
// (Notifier). All of them live on one io_context and must only be touched from its thread;
// none blocks a thread. Waiting is built on a steady_timer that never expires and is
// cancelled to wake the waiters, so every wait also honours per-operation cancellation
// (it can be raced with `||`).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <deque>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace corvane {

inline constexpr auto kTupleAwaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Wakes every task waiting on it at the moment of notify(); a notify with no waiter is lost,
// so waiters re-check their condition in a loop.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify() {
    ++generation_;
    if (waiters_ > 0) timer_.cancel();
  }
  // Completes at the next notify() (true) or when the wait is cancelled from outside
  // (false), for instance as the loser of a `||` race.
  asio::awaitable<bool> wait() {
    const unsigned long long seen = generation_;
    ++waiters_;
    co_await timer_.async_wait(kTupleAwaitable);
    --waiters_;
    co_return generation_ != seen;
  }

 private:
  asio::steady_timer timer_;
  int waiters_ = 0;
  unsigned long long generation_ = 0;
};

// One-shot signal: raised once, stays raised, wakes every waiter.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : notifier_(ex) {}
  void raise() {
    if (raised_) return;
    raised_ = true;
    notifier_.notify();
  }
  bool raised() const { return raised_; }
  // Completes once the signal is raised (at once if it already is), or when cancelled.
  asio::awaitable<void> wait() {
    while (!raised_) {
      bool woken = co_await notifier_.wait();
      if (!woken) co_return;
    }
  }

 private:
  Notifier notifier_;
  bool raised_ = false;
};

// Holds one result. put() never waits, so the producer can always finish even when nobody
// collects the result; a second put() is ignored.
template <typename T>
class Mailbox {
 public:
  explicit Mailbox(const asio::any_io_executor& ex) : ready_(ex) {}
  void put(T v) {
    if (value_) return;
    value_.emplace(std::move(v));
    ready_.raise();
  }
  bool full() const { return value_.has_value(); }
  // Waits for the result and returns a copy of it (the mailbox keeps it).
  asio::awaitable<T> take() {
    co_await ready_.wait();
    co_return *value_;
  }
  Event& readyEvent() { return ready_; }

 private:
  Event ready_;
  std::optional<T> value_;
};

// An async mutex whose waiters get the lock in arrival order. lock() suspends the calling
// coroutine only; unlock() hands the lock straight to the oldest waiter. A waiting lock()
// must not be cancelled (nothing in the daemon does).
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : ex_(ex) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    co_await timer->async_wait(kTupleAwaitable);
    // Woken by unlock(): the lock was handed over and locked_ stayed true.
  }
  bool tryLock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    assert(locked_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
  }
  bool locked() const { return locked_; }
  size_t waiting() const { return waiters_.size(); }
  // Forgets the waiters without waking them; only for tearing down a stopped io_context, so
  // that their timers go with the waiting frames, before the timer service does.
  void abandonWaiters() { waiters_.clear(); }

 private:
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Starts `task` as a task of its own on `ex`. An exception that escapes it is logged with
// the task's name; it never ends the daemon and never passes silently.
template <typename Awaitable>
void spawnTask(const asio::any_io_executor& ex, const char* name, Awaitable&& task) {
  asio::co_spawn(ex, std::forward<Awaitable>(task), [name](std::exception_ptr e, auto&&...) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logf("task {} failed: {}", name, x.what());
    } catch (...) {
      logf("task {} failed: unknown exception", name);
    }
  });
}

}  // namespace corvane
