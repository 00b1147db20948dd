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
    // One cancel wakes every wait begun before it; until another wait begins, a second one
    // would find nothing to wake (a burst of lines notifies once per line).
    if (waiters_ > 0 && !woken_) {
      woken_ = true;
      timer_.cancel();
    }
  }
  // Completes at the next notify() (true) or when the wait is cancelled from outside
  // (false), for instance as the loser of a `||` race.
  asio::awaitable<bool> wait() {
    const unsigned long long seen = generation_;
    ++waiters_;
    woken_ = false;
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
      woken_ = false;
      co_await timer_.async_wait(kTupleAwaitable);
      --waiters_;
      if (generation_ == seen) co_return false;  // cancelled from outside
    }
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  int waiters_ = 0;
  bool woken_ = false;  // cancelled since the last wait began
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
//
// The queue is the tickets themselves, linked in arrival order: a place in line costs no
// allocation and no timer, however many clients wait; a ticket that moves takes its place
// with it.
class AsyncMutex {
 public:
  class Ticket {
   public:
    Ticket() = default;
    // `alsoWake`, when given, is notified when the lock comes to this ticket: a task that
    // waits for the first of several tickets waits on it. It must outlive the ticket.
    explicit Ticket(AsyncMutex& mu, Notifier* alsoWake = nullptr) : mu_(&mu), alsoWake_(alsoWake) {
      if (!mu.locked_) {
        mu.locked_ = true;
        held_ = true;
      } else {
        mu.enqueue(this);
      }
    }
    Ticket(Ticket&& other) noexcept { takePlace(other); }
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        takePlace(other);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // Whether this ticket holds the lock.
    bool granted() const { return held_; }
    // Completes once the lock is this ticket's, or when the wait is cancelled (then check
    // granted()). Takes nothing: the lock belongs to the ticket either way. The ticket must
    // not move while the wait runs.
    asio::awaitable<void> wait() {
      if (held_ || !mu_) co_return;
      Notifier own(co_await asio::this_coro::executor);
      ownWake_ = &own;
      struct Forget {
        Ticket* t;
        ~Forget() { t->ownWake_ = nullptr; }
      } forget{this};
      while (!held_) {
        bool woken = co_await own.wait();
        if (!woken) co_return;
      }
    }
    // Leaves the queue, or passes the lock on when it is held.
    void release() {
      if (!mu_) return;
      AsyncMutex* mu = std::exchange(mu_, nullptr);
      if (std::exchange(held_, false)) {
        mu->unlock();
        return;
      }
      mu->unlink(this);
    }

   private:
    friend class AsyncMutex;
    // Takes over `other`'s lock or place in the queue (which `other` no longer has).
    void takePlace(Ticket& other) noexcept {
      assert(!other.ownWake_);  // nobody waits on a ticket that moves
      mu_ = std::exchange(other.mu_, nullptr);
      held_ = std::exchange(other.held_, false);
      alsoWake_ = other.alsoWake_;
      if (mu_ && !held_) mu_->replace(&other, this);
    }

    AsyncMutex* mu_ = nullptr;  // none: let go of, moved from, or never asked
    Ticket* prev_ = nullptr;    // neighbours in the queue, while queued
    Ticket* next_ = nullptr;
    Notifier* alsoWake_ = nullptr;
    Notifier* ownWake_ = nullptr;  // while wait() runs
    bool held_ = false;
  };

  explicit AsyncMutex(const asio::any_io_executor&) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock without giving up; the caller unlocks. Must not be cancelled: a task
  // that may give up waits on a Ticket instead.
  asio::awaitable<void> lock() {
    Ticket t(*this);
    co_await t.wait();
    assert(t.granted());
    t.mu_ = nullptr;  // the caller holds the lock now and unlocks it by hand
    t.held_ = false;
  }
  bool tryLock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    assert(locked_);
    Ticket* next = head_;
    if (!next) {
      locked_ = false;
      return;
    }
    unlink(next);
    next->held_ = true;
    if (next->ownWake_) next->ownWake_->notify();
    if (next->alsoWake_) next->alsoWake_->notify();
  }
  bool locked() const { return locked_; }
  size_t waiting() const { return waiting_; }

 private:
  // Tests reach in here (tests/testing/seam.h); the daemon never does.
  friend struct TestSeam;
  // Forgets the waiters without waking them; only for tearing down a stopped io_context, so
  // that a lock let go of while the waiting frames are destroyed wakes none of them.
  void abandonWaiters() {
    while (Ticket* t = head_) {
      unlink(t);
      t->mu_ = nullptr;
    }
  }

  void enqueue(Ticket* t) {
    t->prev_ = tail_;
    t->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = t;
    tail_ = t;
    ++waiting_;
  }
  void unlink(Ticket* t) {
    (t->prev_ ? t->prev_->next_ : head_) = t->next_;
    (t->next_ ? t->next_->prev_ : tail_) = t->prev_;
    t->prev_ = t->next_ = nullptr;
    --waiting_;
  }
  // `to` takes the place of `from` in the queue.
  void replace(Ticket* from, Ticket* to) {
    to->prev_ = std::exchange(from->prev_, nullptr);
    to->next_ = std::exchange(from->next_, nullptr);
    (to->prev_ ? to->prev_->next_ : head_) = to;
    (to->next_ ? to->next_->prev_ : tail_) = to;
  }

  bool locked_ = false;
  Ticket* head_ = nullptr;  // the oldest ticket in the queue
  Ticket* tail_ = nullptr;
  size_t waiting_ = 0;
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
