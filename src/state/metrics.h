// The bridge's counters for its metrics endpoint: one EngineMetrics per engine (held by the
// engine's runtime) and the management requests in ServerState. They are plain integers
// owned by the io thread, bumped where things happen (the accept, the pumps, the engine's
// start and exit) and read only when the endpoint renders a page, also on the io thread: no
// lock, no atomic, no lookup on the way of a line. The counters are kept whether or not the
// endpoint is on; keeping them costs an increment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/duration.h"
#include "state/session_end.h"

namespace corvane {

// A histogram of durations over fixed upper bounds in seconds: the count in each bucket (not
// cumulative; the last one is +Inf), the number of observations and their sum.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 12;
  // `bounds` ascending, at most kMaxBounds; the array it points into must live for ever.
  explicit Histogram(std::span<const double> bounds);

  void observe(Duration d);

  std::span<const double> bounds() const { return bounds_; }
  // Observations at or below bounds()[i]; i == bounds().size() is +Inf, so the last one is the
  // count of all observations.
  std::uint64_t cumulative(std::size_t i) const;
  std::uint64_t count() const { return count_; }
  double sumSeconds() const { return static_cast<double>(sumNS_) / 1e9; }

 private:
  std::span<const double> bounds_;
  std::array<std::uint64_t, kMaxBounds + 1> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t sumNS_ = 0;
};

// Why an engine process ended: on its own (exit status, or a signal nobody in the bridge
// sent, such as a crash), or stopped by the bridge (after a failed handshake, or by the idle
// monitor).
enum class EngineExit { kExit, kSignal, kStopped, kIdle };
inline constexpr std::size_t kEngineExitKinds = 4;

// Upper bounds of the two histograms, in seconds.
inline constexpr double kSessionDurationBounds[] = {0.1, 1,    10,   60,   300,
                                                    900, 1800, 3600, 7200, 14400};
inline constexpr double kQueueWaitBounds[] = {0.01, 0.1, 1, 10, 60, 300, 900, 1800, 3600};

// One engine's counters. A session is a connection to the engine's port, from its accept to
// its close, whatever became of it (refused at the AUTH line, left while waiting, served).
struct EngineMetrics {
  std::uint64_t sessions = 0;
  std::int64_t sessionsActive = 0;
  std::int64_t clientsWaiting = 0;  // sessions in line for the engine
  Histogram sessionDuration{kSessionDurationBounds};
  Histogram queueWait{kQueueWaitBounds};  // from the end of the AUTH line to the engine's lease
  std::uint64_t engineStarts = 0;
  std::array<std::uint64_t, kEngineExitKinds> engineExits{};  // by EngineExit
  std::uint64_t handshakeFailures = 0;  // ready handshakes failed by an engine still running
  std::uint64_t authFailures = 0;
  std::uint64_t linesToEngine = 0;
  std::uint64_t linesToClient = 0;
  std::array<std::uint64_t, kSessionEndKinds> sessionEnds{};  // by SessionEnd

  std::uint64_t exits(EngineExit why) const { return engineExits[static_cast<std::size_t>(why)]; }
  void countExit(EngineExit why) { ++engineExits[static_cast<std::size_t>(why)]; }
  // A process runs from its start to the collection of its exit, one at a time.
  std::uint64_t up() const {
    std::uint64_t ended = 0;
    for (std::uint64_t n : engineExits) ended += n;
    return engineStarts - ended;
  }
};

// The sessions of one named user (a users file), from the acceptance of the user's token to
// the session's end.
struct UserSessions {
  std::uint64_t sessions = 0;
  std::int64_t active = 0;
};

// Commands read on the management port.
struct MgmtRequests {
  std::uint64_t scan = 0;
  std::uint64_t query = 0;
  std::uint64_t other = 0;
};

// One session in the counters of its engine, for as long as it lives: counted at its start,
// its duration observed at its end, whichever way it ends.
class CountedSession {
 public:
  explicit CountedSession(EngineMetrics& m);
  // A session counted once it has its engine, its duration still from `startNS` (nowNS() of
  // its accept): a pool's sessions are counted on the engine each one got.
  CountedSession(EngineMetrics& m, std::int64_t startNS);
  // The session's end, read when it is counted: the reason it ended by then (kOpen: none).
  void endsAs(const SessionEnd* end) { end_ = end; }
  CountedSession(const CountedSession&) = delete;
  CountedSession& operator=(const CountedSession&) = delete;
  ~CountedSession();

 private:
  EngineMetrics& m_;
  std::int64_t startNS_;
  const SessionEnd* end_ = nullptr;
};

// A session in line for its engine: counted in `clientsWaiting` until granted() or until it
// leaves the line; granted() also observes the wait.
class QueuedClient {
 public:
  explicit QueuedClient(EngineMetrics& m);
  QueuedClient(const QueuedClient&) = delete;
  QueuedClient& operator=(const QueuedClient&) = delete;
  ~QueuedClient();
  void granted();

 private:
  EngineMetrics* m_;
  std::int64_t startNS_;
};

}  // namespace corvane
