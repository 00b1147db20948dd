// ServerState: the process-wide counters and the registry of live sessions. One exists for
// the whole run; start-up creates it and every accept loop, session, monitor and management
// task holds a reference. The counters are atomics; the registry map has its own mutex,
// held for the map work only (and the sort of a snapshot), so any thread may use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  std::atomic<std::int64_t> activeSessions{0};
  // nowNS() (monotonic nanoseconds) of the last accept or session end; 0 means never.
  std::atomic<std::int64_t> lastActivityNS{0};
  std::atomic<std::int64_t> nextSessionID{0};
  std::mutex mu;
  std::map<std::int64_t, SessionInfo> sessions;
};

void registerSession(ServerState& state, const SessionInfo& s);
void unregisterSession(ServerState& state, std::int64_t id);
// A copy of every record, sorted by id ascending.
std::vector<SessionInfo> snapshotSessions(ServerState& state);

}  // namespace corvane
