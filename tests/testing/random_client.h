// One client of the randomised session test: runs a Script against an engine port on the
// calling thread, with a blocking socket of its own and a time limit on every wait, and keeps
// everything it received; then the invariants that concern that client alone, checked on what
// it received. The socket is closed on every way out of runScript.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/random_script.h"

namespace corvane::testing {

enum class StreamEnd {
  Clean,     // the bridge closed: end of stream
  Reset,     // the connection was reset
  Left,      // the client closed or reset it itself, by its script
  TimedOut,  // no end within the time limit after quit, half-close or burstexit
};

// What a client received, boiled down to what the invariants ask about (a run may receive
// megabytes, and a long run has thousands of clients).
struct Received {
  std::size_t bytes = 0;
  int foreignLines = 0;  // tagged with no tag of the client's
  std::string firstForeign;
  std::string cutTail;  // the bytes after the last line feed
  int readyoks = 0;
  std::set<std::string> bestmoveTags;
  // Per burst ("N tag=T"), how many of its distinct lines "info string burst K of N tag=T".
  std::map<std::string, std::size_t> burstLines;
};

// Boils down `bytes`, received by the client of `script`.
Received summarize(const std::string& bytes, const Script& script);

struct ClientRun {
  Script script;
  std::string addr;  // the client's address, as the bridge logs the remote
  Received received;
  StreamEnd end = StreamEnd::Left;
  // The step during which the stream ended before the client left, or -1.
  int endedAtStep = -1;
  int stepsSent = 0;
  // The step that makes the engine exit was begun: part of its line may have gone, and the
  // bridge finishes a line a leaving client cut short, so the engine may exit on it.
  bool exitBegun = false;
  bool served = false;  // the readyok of the first isready came
  // Marks in the bridge's log (the number of lines logged so far): before the connect, and
  // when the first readyok had been read, which is after the engine became the client's.
  std::size_t logFrom = 0;
  std::size_t servedMark = 0;
};

// Time limits of a client's waits.
struct ClientLimits {
  std::chrono::milliseconds turn{60000};   // for the readyok of its first isready
  std::chrono::milliseconds end{15000};    // for the end of the stream, once it has left
  std::chrono::milliseconds write{10000};  // for one send
  std::chrono::milliseconds answer{5000};  // for the bestmove of a search it stopped
};

// Runs `script` on 127.0.0.1:`port`. `logMark` gives the bridge log's current line count.
ClientRun runScript(Script script, unsigned short port, const std::function<std::size_t()>& logMark,
                    const ClientLimits& limits = {});

// A broken invariant: its name, and what was seen.
struct Finding {
  std::string invariant;
  std::string detail;
};

// What the bridge's log says about the client's session, which some invariants depend on.
struct SessionFacts {
  bool holdEnded = false;  // the hold limit ended it: lines sent after that may go unanswered
};

// The invariants on what one client received: no foreign line, no torn line, one readyok per
// isready, a bestmove for every search it stopped, every burst line, and an end of stream
// where one is due and only then.
std::vector<Finding> checkClient(const ClientRun& run, const SessionFacts& facts);

// The tag a line carries ("... tag=XYZ"), or empty.
std::string tagOfLine(std::string_view line);

}  // namespace corvane::testing
