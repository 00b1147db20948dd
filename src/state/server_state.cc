#include "state/server_state.h"

#include <algorithm>

namespace corvane {

void registerSession(ServerState& state, const SessionInfo& s) {
  std::lock_guard lock(state.mu);
  state.sessions.insert_or_assign(s.id, s);
}

void unregisterSession(ServerState& state, std::int64_t id) {
  std::lock_guard lock(state.mu);
  state.sessions.erase(id);
}

std::vector<SessionInfo> snapshotSessions(ServerState& state) {
  std::lock_guard lock(state.mu);
  std::vector<SessionInfo> out;
  out.reserve(state.sessions.size());
  for (const auto& [id, info] : state.sessions) out.push_back(info);
  // The map is ordered by id already; the sort keeps the contract explicit and costs nothing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace corvane
