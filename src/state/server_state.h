// ServerState: the process-wide counters and the registry of live sessions. One exists for
// the whole run; start-up creates it and every accept loop, session, monitor and management
// task holds a reference. Only the io thread touches it (the functions below check that in
// debug builds), so it takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "state/metrics.h"

namespace corvane {

struct SessionInfo {
  std::int64_t id = 0;
  std::string remote;
  std::string local;
  std::string engineName;
  std::string enginePort;
  std::string engineInst;
  std::chrono::system_clock::time_point connectedAt;
};

struct ServerState {
  // Sessions from their accept to their end, counted by the accept loop (ActiveSession).
  std::int64_t activeSessions = 0;
  // nowNS() (monotonic nanoseconds) of the last accept or session end; 0 means never.
  std::int64_t lastActivityNS = 0;
  std::int64_t nextSessionID = 0;
  std::map<std::int64_t, SessionInfo> sessions;
  // Moves on with every change of `sessions`: what is built from the registry stays good
  // while it stands still.
  std::uint64_t registryVersion = 0;
  MgmtRequests mgmtRequests;
  // The sessions of each named user, by name; empty without a users file. A user taken out
  // of the file keeps its counts.
  std::map<std::string, UserSessions> users;
};

// One session in `activeSessions`, from the accept to the end of the session: the accept
// loop makes it, the session's task holds it. Both ends stamp `lastActivityNS`.
class ActiveSession {
 public:
  explicit ActiveSession(ServerState& state);
  ActiveSession(ActiveSession&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ActiveSession& operator=(ActiveSession&&) = delete;
  ~ActiveSession();

 private:
  ServerState* state_;
};

// One session of a named user in `ServerState::users`, from the acceptance of its token to
// the end of the session.
class CountedUser {
 public:
  CountedUser(ServerState& state, const std::string& name);
  CountedUser(const CountedUser&) = delete;
  CountedUser& operator=(const CountedUser&) = delete;
  ~CountedUser();

 private:
  UserSessions& counts_;  // map nodes stay where they are
};

void registerSession(ServerState& state, const SessionInfo& s);
void unregisterSession(ServerState& state, std::int64_t id);
// A copy of every record, sorted by id ascending.
std::vector<SessionInfo> snapshotSessions(ServerState& state);

}  // namespace corvane
