// Why a client session ended, as one value: who ended it, and how. Logged with "connection
// end" and counted per engine (metrics.h). Plain values, safe anywhere.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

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

inline constexpr std::size_t kSessionEndKinds = static_cast<std::size_t>(SessionEnd::kHoldLimit) + 1;

}  // namespace corvane
