// The life of a client session as one type: the phases it goes through and the reason it
// ends, each a value of its own. A session's phase changes only through SessionLife::enter and
// its end is settled only through SessionLife::endAs, so every transition can be found, and
// "why did this session end" has one answer, logged with "connection end" and counted. Lives
// in the session task on the io thread.
#pragma once

#include <cassert>
#include <string_view>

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

// Why a session ended, as one value: who ended it, and how.
enum class SessionEnd {
  kOpen,            // not ended yet
  kTlsFailed,       // the TLS handshake failed
  kRefused,         // the AUTH line was refused
  kLeftWaiting,     // the client left while it waited for an engine
  kPrepareFailed,   // the engine could not be prepared (arguments, start, handshake)
  kQuit,            // the client's "quit"
  kInputEnded,      // the client closed its sending side
  kClientGone,      // the connection failed: a reset, a failed write
  kClientStalled,   // the client took nothing of the output for the delivery wait
  kEngineExited,    // the engine process ended (its last lines delivered first)
  kEngineStuck,     // the engine stopped reading its input or answering
  kHoldLimit,       // the hold limit, with a client waiting for the engine
};

inline std::string_view sessionEndName(SessionEnd e) {
  switch (e) {
    case SessionEnd::kOpen:
      return "open";
    case SessionEnd::kTlsFailed:
      return "tls-failed";
    case SessionEnd::kRefused:
      return "refused";
    case SessionEnd::kLeftWaiting:
      return "left-waiting";
    case SessionEnd::kPrepareFailed:
      return "prepare-failed";
    case SessionEnd::kQuit:
      return "quit";
    case SessionEnd::kInputEnded:
      return "input-ended";
    case SessionEnd::kClientGone:
      return "client-gone";
    case SessionEnd::kClientStalled:
      return "client-stalled";
    case SessionEnd::kEngineExited:
      return "engine-exited";
    case SessionEnd::kEngineStuck:
      return "engine-stuck";
    case SessionEnd::kHoldLimit:
      return "hold-limit";
  }
  return "?";
}

// Whether a session that ends this way leaves its client connected while the engine answers
// what the client asked (the wind-down), or closes the connection at once.
inline bool windsDown(SessionEnd e) {
  return e == SessionEnd::kQuit || e == SessionEnd::kInputEnded || e == SessionEnd::kHoldLimit;
}

class SessionLife {
 public:
  SessionPhase phase() const { return phase_; }
  SessionEnd end() const { return end_; }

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
