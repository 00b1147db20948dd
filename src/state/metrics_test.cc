// The counters' own rules: histogram buckets take a value at their bound, the guards count
// a session and a queued client on every way out, and an engine is up between a start and
// the exit counted for it.
#include "state/metrics.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Histogram, EachObservationLandsInTheFirstBucketThatHoldsIt) {
  static constexpr double kBounds[] = {0.01, 1, 10};
  Histogram h(kBounds);
  for (Duration d : {Duration(0), Duration(-5s), Duration(10ms), Duration(10ms + 1ns), Duration(1s),
                     Duration(1500ms), Duration(10s), Duration(11s)}) {
    h.observe(d);
  }
  // Cumulative: <= 0.01 holds 0, the negative reading (taken as 0) and 10 ms.
  EXPECT_EQ(h.cumulative(0), 3u);
  EXPECT_EQ(h.cumulative(1), 5u);
  EXPECT_EQ(h.cumulative(2), 7u);
  EXPECT_EQ(h.cumulative(3), 8u);
  EXPECT_EQ(h.count(), 8u);
  EXPECT_DOUBLE_EQ(h.sumSeconds(), 0.01 + 0.010000001 + 1 + 1.5 + 10 + 11);
}

TEST(EngineMetrics, GuardsCountOnEveryWayOut) {
  EngineMetrics m;
  {
    CountedSession a(m);
    QueuedClient served(m);
    CountedSession b(m);
    QueuedClient leaves(m);
    EXPECT_EQ(m.sessions, 2u);
    EXPECT_EQ(m.sessionsActive, 2);
    EXPECT_EQ(m.clientsWaiting, 2);
    served.granted();
    served.granted();  // a second grant changes nothing
    EXPECT_EQ(m.clientsWaiting, 1);
    EXPECT_EQ(m.queueWait.count(), 1u);
  }
  EXPECT_EQ(m.sessionsActive, 0);
  EXPECT_EQ(m.clientsWaiting, 0);
  EXPECT_EQ(m.queueWait.count(), 1u);  // a client that left observes no wait
  EXPECT_EQ(m.sessionDuration.count(), 2u);
}

TEST(EngineMetrics, AnEngineIsUpFromItsStartToItsCountedExit) {
  EngineMetrics m;
  EXPECT_EQ(m.up(), 0u);
  m.engineStarts = 1;
  EXPECT_EQ(m.up(), 1u);
  m.countExit(EngineExit::kIdle);
  EXPECT_EQ(m.up(), 0u);
  ++m.engineStarts;
  m.countExit(EngineExit::kSignal);
  EXPECT_EQ(m.up(), 0u);
  EXPECT_EQ(m.exits(EngineExit::kIdle), 1u);
  EXPECT_EQ(m.exits(EngineExit::kSignal), 1u);
  EXPECT_EQ(m.exits(EngineExit::kExit), 0u);
  EXPECT_EQ(m.exits(EngineExit::kStopped), 0u);
}

}  // namespace
}  // namespace corvane
