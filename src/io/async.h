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
  // The count of notify() calls so far. A task that looks at its condition, takes this, and
  // then waits with waitAfter() misses no notify() that came in between.
  unsigned long long generation() const { return generation_; }
  // Completes at once when notify() was called since generation() returned `seen`, else at
  // the next notify() (true), or when the wait is cancelled (false).
  asio::awaitable<bool> waitAfter(unsigned long long seen) {
    while (generation_ == seen) {
      ++waiters_;
      co_await timer_.async_wait(kTupleAwaitable);
      --waiters_;
      if (generation_ == seen) co_return false;  // cancelled from outside
    }
    co_return true;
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
  // The result, when there is one (the mailbox keeps it).
  const std::optional<T>& peek() const { return value_; }
  // Waits for the result and returns a copy of it (the mailbox keeps it). A wait cancelled
  // before the result came (the loser of a `||` race) gives nothing.
  asio::awaitable<std::optional<T>> take() {
    co_await ready_.wait();
    co_return value_;
  }
  Event& readyEvent() { return ready_; }

 private:
  Event ready_;
  std::optional<T> value_;
};

// An async mutex whose waiters get the lock in arrival order. A task asks for it with a
// Ticket: the ticket holds the lock at once when it is free, and otherwise a place in the
// queue; unlocking hands the lock straight to the oldest ticket, whether or not its task is
// waiting on it at that moment. A ticket let go of before its turn leaves the queue (the others
// keep their order) and never gets the lock; a ticket let go of while it holds the lock passes
// it on. So a task may race its ticket's wait against anything else (a client that leaves)
// and never lose a lock it was handed: the wait takes nothing, the ticket does.
class AsyncMutex {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    Notifier wake;
    bool granted = false;
    Notifier* alsoWake = nullptr;
  };

 public:
  class Ticket {
   public:
    Ticket() = default;
    // `alsoWake`, when given, is notified too when the lock comes to this ticket: a task
    // that waits for the first of several tickets waits on it. It must outlive the ticket.
    explicit Ticket(AsyncMutex& mu, Notifier* alsoWake = nullptr) : mu_(&mu) {
      if (!mu.locked_) {
        mu.locked_ = true;
        held_ = true;
      } else {
        waiter_ = std::make_shared<Waiter>(mu.ex_);
        waiter_->alsoWake = alsoWake;
        mu.waiters_.push_back(waiter_);
      }
    }
    Ticket(Ticket&& other) noexcept
        : mu_(std::exchange(other.mu_, nullptr)),
          waiter_(std::move(other.waiter_)),
          held_(std::exchange(other.held_, false)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        mu_ = std::exchange(other.mu_, nullptr);
        waiter_ = std::move(other.waiter_);
        held_ = std::exchange(other.held_, false);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // Whether this ticket holds the lock.
    bool granted() const { return held_ || (waiter_ && waiter_->granted); }
    // Completes once the lock is this ticket's, or when the wait is cancelled (then check
    // granted()). Takes nothing: the lock belongs to the ticket either way.
    asio::awaitable<void> wait() {
      while (!granted()) {
        bool woken = co_await waiter_->wake.wait();
        if (!woken) co_return;
      }
    }
    // Leaves the queue, or passes the lock on when it is held.
    void release() {
      if (!mu_) return;
      AsyncMutex* mu = std::exchange(mu_, nullptr);
      if (granted()) {
        held_ = false;
        waiter_.reset();
        mu->unlock();
        return;
      }
      std::erase(mu->waiters_, waiter_);
      waiter_.reset();
    }

   private:
    friend class AsyncMutex;
    AsyncMutex* mu_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
    bool held_ = false;
  };

  explicit AsyncMutex(const asio::any_io_executor& ex) : ex_(ex) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock without giving up; the caller unlocks. Must not be cancelled: a task
  // that may give up waits on a Ticket instead.
  asio::awaitable<void> lock() {
    Ticket t(*this);
    co_await t.wait();
    assert(t.granted());
    t.mu_ = nullptr;  // the caller holds the lock now and unlocks it by hand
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
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->wake.notify();
    if (next->alsoWake) next->alsoWake->notify();
  }
  bool locked() const { return locked_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  // Tests reach in here (tests/testing/seam.h); the daemon never does.
  friend struct TestSeam;
  // Forgets the waiters without waking them; only for tearing down a stopped io_context, so
  // that their timers go with the waiting frames, before the timer service does.
  void abandonWaiters() { waiters_.clear(); }

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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
