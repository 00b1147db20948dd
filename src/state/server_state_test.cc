#include "state/server_state.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

SessionInfo info(std::int64_t id, std::string engine = "e") {
  SessionInfo s;
  s.id = id;
  s.engineName = std::move(engine);
  s.engineInst = "session-" + std::to_string(id);
  return s;
}

TEST(Registry, SnapshotIsSortedByIdWhateverTheRegistrationOrder) {
  ServerState st;
  registerSession(st, info(3));
  registerSession(st, info(1));
  registerSession(st, info(2));
  auto snap = snapshotSessions(st);
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].id, 1);
  EXPECT_EQ(snap[1].id, 2);
  EXPECT_EQ(snap[2].id, 3);
}

TEST(Registry, RegisterReplacesAndUnregisterOfUnknownIdIsHarmless) {
  ServerState st;
  registerSession(st, info(1, "a"));
  registerSession(st, info(1, "b"));
  unregisterSession(st, 42);
  auto snap = snapshotSessions(st);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].engineName, "b");
  unregisterSession(st, 1);
  EXPECT_TRUE(snapshotSessions(st).empty());
}

TEST(Registry, SnapshotIsACopyThatLaterChangesDoNotReach) {
  ServerState st;
  registerSession(st, info(1));
  auto snap = snapshotSessions(st);
  unregisterSession(st, 1);
  registerSession(st, info(2));
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].id, 1);
}

}  // namespace
}  // namespace corvane
