// LineQueue: the bounded queue of an engine's output lines. One producer (the engine's
// standard-output reader) and one consumer at a time (the engine-to-client pump or the ready
// handshake), both on the io thread. The queue is bounded twice, in lines and in bytes of
// queued text: a line that does not fit makes the producer wait, so the engine is slowed by
// its own pipe and no line is ever dropped. A line of any length is taken into an empty
// queue, so the byte budget never blocks a line the reader accepted. close() ends the
// stream: consumers still get every line queued before it, then see the end.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/async.h"

namespace corvane {

// The byte budget of an engine's output queue. With lines of up to 1 MiB, a bound in lines
// alone would let a client that reads slowly pin a gigabyte per engine.
inline constexpr std::size_t kLineQueueBytes = 4 * 1024 * 1024;

class LineQueue {
  static constexpr std::size_t kSpareLines = 128;
  static constexpr std::size_t kSpareRoom = 1024;

 public:
  LineQueue(const asio::any_io_executor& ex, std::size_t maxLines,
            std::size_t maxBytes = kLineQueueBytes)
      : maxLines_(maxLines), maxBytes_(maxBytes), dataReady_(ex), spaceReady_(ex) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line`, waiting while it does not fit. Gives up (returns false, line dropped)
  // once `giveUp` is raised while the line still does not fit, or when the wait is cancelled.
  // The time spent waiting counts as the producer's stall (stalledFor).
  asio::awaitable<bool> push(std::string line, Event& giveUp) {
    Stall stall(*this);
    for (;;) {
      // Taken before the look: the race below starts its waits only in a later turn, and a
      // line taken meanwhile must still wake it.
      const unsigned long long seen = spaceReady_.generation();
      if (fitsOrStall(line)) break;
      if (giveUp.raised()) co_return false;
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (spaceReady_.waitAfter(seen) || giveUp.wait());
      if (r.index() == 0 && !std::get<0>(r)) co_return false;  // cancelled
    }
    append(std::move(line));
    co_return true;
  }

  // Queues `line` when it fits, without waiting; false (line untouched) when it does not.
  bool tryPush(std::string& line) {
    if (!fits(line)) return false;
    append(std::move(line));
    return true;
  }

  // Takes a line without waiting; nothing when the queue is empty.
  std::optional<std::string> tryPop() {
    if (lines_.empty()) return std::nullopt;
    std::optional<std::string> out(std::move(lines_.front()));
    lines_.pop_front();
    ++popped_;
    bytes_ -= out->size();
    spaceReady_.notify();
    return out;
  }

  // Waits for a line. Nothing when the queue is closed and empty, or when the wait is
  // cancelled (the loser of a `||` race).
  asio::awaitable<std::optional<std::string>> pop() {
    std::optional<std::string> out;
    for (;;) {
      if (!lines_.empty()) {
        out = tryPop();
        break;
      }
      if (closed_) break;
      bool woken = co_await dataReady_.wait();
      if (!woken) break;
    }
    co_return out;
  }

  // Waits until a line can be taken or the queue is closed; takes nothing, so it can lose a
  // race (against a stop signal or a timer) without losing a line. Completes early when the
  // wait is cancelled; callers look at the queue afterwards.
  // With `stop`, it ends too once that is raised, without a race: whoever raises `stop`
  // calls wake(). One wait on one timer is what a line costs the waiting pump.
  // A wake() ends the wait too: the caller looks at its own conditions again.
  asio::awaitable<void> waitReadable(const Event* stop = nullptr) {
    if (lines_.empty() && !closed_ && !(stop && stop->raised())) co_await dataReady_.wait();
  }
  // Wakes the waiters without a line, for them to look at their conditions again.
  void wake() { dataReady_.notify(); }

  // A string for the producer's next line, with the room of one the consumer gave back when
  // there is one: a steady stream of lines then costs no allocation per line.
  std::string spareLine() {
    if (spare_.empty()) return {};
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    s.clear();
    return s;
  }
  // Takes back the strings of lines the consumer is done with (`used` is left empty), up to a
  // small stock; a long line's room is not kept.
  void giveBack(std::vector<std::string>& used) {
    for (std::string& s : used) {
      if (spare_.size() >= kSpareLines) break;
      if (s.capacity() <= kSpareRoom) spare_.push_back(std::move(s));
    }
    used.clear();
  }

  void close() {
    closed_ = true;
    dataReady_.notify();
  }
  bool closed() const { return closed_; }
  // Closed and nothing left to take.
  bool finished() const { return closed_ && lines_.empty(); }
  std::size_t size() const { return lines_.size(); }
  // Bytes of text queued (line feeds included).
  std::size_t bytes() const { return bytes_; }
  // Lines queued and taken since the queue began: a position in the stream of lines.
  std::uint64_t pushed() const { return popped_ + lines_.size(); }
  std::uint64_t popped() const { return popped_; }

  // How long the producer has waited for room so far, the wait it is in now included: time
  // in which the consumer, not the producer's source, held the stream up.
  std::chrono::nanoseconds stalledFor() const {
    std::chrono::nanoseconds t = stalled_;
    if (stallingSince_) t += std::chrono::steady_clock::now() - *stallingSince_;
    return t;
  }
  bool stalling() const { return stallingSince_.has_value(); }

 private:
  bool fits(const std::string& line) const {
    if (lines_.empty()) return true;
    return lines_.size() < maxLines_ && bytes_ + line.size() <= maxBytes_;
  }
  // The producer's wait for room, from its start to its end, on every way out.
  struct Stall {
    explicit Stall(LineQueue& q) : q(q) {}
    ~Stall() {
      if (!q.stallingSince_) return;
      q.stalled_ += std::chrono::steady_clock::now() - *q.stallingSince_;
      q.stallingSince_.reset();
    }
    LineQueue& q;
  };
  bool fitsOrStall(const std::string& line) {
    if (fits(line)) return true;
    if (!stallingSince_) stallingSince_ = std::chrono::steady_clock::now();
    return false;
  }

  void append(std::string&& line) {
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    dataReady_.notify();
  }

  std::size_t maxLines_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::uint64_t popped_ = 0;
  std::chrono::nanoseconds stalled_{0};
  std::optional<std::chrono::steady_clock::time_point> stallingSince_;
  std::deque<std::string> lines_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  Notifier dataReady_;
  Notifier spaceReady_;
};

}  // namespace corvane
