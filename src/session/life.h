// The life of a client session as one type: the phases it goes through and the reason it
// ends, each a value of its own. A session's phase changes only through SessionLife::enter and
// its end is settled only through SessionLife::endAs, so every transition can be found, and
// "why did this session end" has one answer, logged with "connection end" and counted. Lives
// in the session task on the io thread.
#pragma once

#include <cassert>

#include "state/session_end.h"

namespace corvane {

enum class SessionPhase {
  kAdmitted,     // registered; the AUTH line (when one is needed) is read here
  kWaiting,      // in the line for an engine
  kLeased,       // holds an engine: arguments, start
  kHandshake,    // the ready handshake before the relay
  kRelaying,     // lines both ways
  kWindingDown,  // the client is done, or its time is up: the engine's answers still reach it
  kRestoring,    // the client is gone: the engine is brought back to ready, or stopped
  kReleased,     // the engine is free again; nothing is held
};

// Whether a session that ends this way leaves its client connected while the engine answers
// what the client asked (the wind-down), or closes the connection at once.
inline bool windsDown(SessionEnd e) {
  return e == SessionEnd::kQuit || e == SessionEnd::kInputEnded || e == SessionEnd::kHoldLimit;
}

class SessionLife {
 public:
  SessionPhase phase() const { return phase_; }
  SessionEnd end() const { return end_; }
  // Where the end is kept, for a counter that reads it when the session is over.
  const SessionEnd* endRef() const { return &end_; }

  // Phases only go forward.
  void enter(SessionPhase next) {
    assert(static_cast<int>(next) >= static_cast<int>(phase_));
    phase_ = next;
  }
  // The first reason given is the one that ended the session; later ones (the close that
  // follows a quit, say) change nothing.
  void endAs(SessionEnd why) {
    if (end_ == SessionEnd::kOpen) end_ = why;
  }

 private:
  SessionPhase phase_ = SessionPhase::kAdmitted;
  SessionEnd end_ = SessionEnd::kOpen;
};

}  // namespace corvane
