#include "state/server_state.h"

#include <gtest/gtest.h>

#include "base/duration.h"

namespace corvane {
namespace {

SessionInfo info(std::int64_t id, std::string engine = "e") {
  SessionInfo s;
  s.id = id;
  s.engineName = std::move(engine);
  s.engineInst = "session-" + std::to_string(id);
  return s;
}

TEST(Registry, RegisterReplacesAndUnregisterOfUnknownIdIsHarmless) {
  ServerState st;
  registerSession(st, info(3));
  registerSession(st, info(1, "a"));
  registerSession(st, info(1, "b"));
  unregisterSession(st, 42);
  auto snap = snapshotSessions(st);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].id, 1);
  EXPECT_EQ(snap[0].engineName, "b");
  EXPECT_EQ(snap[1].id, 3);
  unregisterSession(st, 1);
  unregisterSession(st, 3);
  EXPECT_TRUE(snapshotSessions(st).empty());
}

// A session counts from its accept to its end, exactly once however its record is handed
// on, and both ends stamp the last activity that the bridge idle exit measures from.
TEST(ActiveSession, CountsOnceFromStartToEndAndStampsBothEnds) {
  ServerState st;
  std::int64_t before = nowNS();
  {
    ActiveSession first(st);
    EXPECT_EQ(st.activeSessions, 1);
    EXPECT_GE(st.lastActivityNS, before);
    {
      ActiveSession second(st);
      ActiveSession moved(std::move(second));
      EXPECT_EQ(st.activeSessions, 2);
    }
    // The moved-from record let go of nothing; the one it was moved into let go once.
    EXPECT_EQ(st.activeSessions, 1);
    st.lastActivityNS = 1;
  }
  EXPECT_EQ(st.activeSessions, 0);
  EXPECT_GE(st.lastActivityNS, before) << "the end of a session was not stamped";
}

}  // namespace
}  // namespace corvane
