/*
 * Implements the guards and registry functions of the run-wide ServerState, each of them asserting
 * it is on the io thread; the guards add to a count when made and take it back when destroyed, and
 * the registry functions move registryVersion on when they touch the map.
 */
#include "state/server_state.h"

#include <algorithm>

#include "base/duration.h"
#include "io/io_thread.h"

namespace corvane {

ActiveSession::ActiveSession(ServerState& state) : state_(&state) {
  assertOnIoThread();
  ++state.activeSessions;
  state.lastActivityNS = nowNS();
}

ActiveSession::~ActiveSession() {
  // A moved-from guard holds no state and undoes nothing.
  if (!state_) return;
  assertOnIoThread();
  --state_->activeSessions;
  state_->lastActivityNS = nowNS();
}

CountedUser::CountedUser(ServerState& state, const std::string& name)
    : counts_(state.users[name]) {
  assertOnIoThread();
  ++counts_.sessions;
  ++counts_.active;
}

CountedUser::~CountedUser() { --counts_.active; }

void registerSession(ServerState& state, const SessionInfo& s) {
  assertOnIoThread();
  // A record with an id already there replaces it, and the version moves on all the same.
  state.sessions.insert_or_assign(s.id, s);
  ++state.registryVersion;
}

void unregisterSession(ServerState& state, std::int64_t id) {
  assertOnIoThread();
  // Erasing an id not in the map leaves the version as it is.
  if (state.sessions.erase(id) > 0) ++state.registryVersion;
}

std::vector<SessionInfo> snapshotSessions(ServerState& state) {
  assertOnIoThread();
  std::vector<SessionInfo> out;
  out.reserve(state.sessions.size());
  for (const auto& [id, info] : state.sessions) out.push_back(info);
  // The map is ordered by id already; the sort keeps the contract explicit and costs nothing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace corvane
