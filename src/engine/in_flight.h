// InFlight: what an engine process still owes an answer to, and whether an answer it prints
// belongs to the client it reaches. One per process, on the io thread: the client pump and the
// handshake note what they write, the output pump and the handshake note what they take.
//
// Engines differ in what they owe. A UCI engine answers "isready" from its input thread at
// once and in order, so the "readyok" of the last "isready" written is exact. Searches are
// not: Stockfish runs them one after another and prints one "bestmove" for each (a "go" that
// comes during a search waits for it to end), while lc0 ends a running search without a
// "bestmove" when "go", "position" or "ucinewgame" arrives, and answers a "go" it cannot run
// with an "error" line. What holds for both: once the engine has answered an "isready", every
// search but the last one it was given has printed its "bestmove" or never will, and the last
// one still owes one only when it was a "go" that no "ucinewgame" followed and no answer has
// come for. So the handshake waits for its "readyok" (exact), then for at most one more answer,
// for a short while (`owesAnswer`); when that answer did not come, a "bestmove" that comes
// later still is dropped before it reaches a client that has no search of its own running
// (`noteTaken`). Only then: engines print a "bestmove" without a "go" for commands of their
// own (Stockfish's "bench"), and those belong to the client that sent them.
#pragma once

#include <string_view>

#include "base/text.h"

namespace corvane {

class InFlight {
 public:
  // What becomes of a line taken from the engine's output.
  enum class Taken {
    kRelay,     // the client's own
    kAnswer,    // the client's own, and it ends a search
    kStale,     // the late "bestmove" of a search an earlier client left
    kReadyok,   // a "readyok" (relayed unless it answers the bridge's own "isready")
  };

  // A line the engine was given (at least one byte of it).
  void noteSent(std::string_view line) {
    std::string_view cmd = firstWord(line);
    if (cmd == "go") {
      ++searches_;
      lastOpen_ = true;
    } else if (cmd == "ucinewgame") {
      // Stockfish waits for the running search to end before it takes this line, lc0 ends the
      // search at once: either way nothing of it is printed after the next readyok.
      lastOpen_ = false;
    } else if (cmd == "isready") {
      ++readyChecks_;
    } else if (cmd == "bench") {
      // Not UCI, but Stockfish has it: it prints a "bestmove" per position without any "go".
      bench_ = true;
    }
  }

  // A line taken from the engine's output: what it is to the client it would reach.
  Taken noteTaken(std::string_view line) {
    std::string_view cmd = firstWord(line);
    if (cmd == "bestmove") {
      if (searches_ > 0) {
        --searches_;
        return Taken::kAnswer;
      }
      // A client that started no search is owed no bestmove: this one is the late end of the
      // search the last client left, if the hand-over stopped waiting for one.
      if (lateAnswer_ && !bench_) {
        lateAnswer_ = false;
        return Taken::kStale;
      }
      return Taken::kRelay;
    }
    // A "go perft" count ends with its total (Stockfish) or an error (lc0, which has no perft);
    // lc0 answers a "go" it cannot run (unreadable weights) with an error and no bestmove.
    if ((cmd == "Nodes" && firstWord(afterFirstWord(line)) == "searched:") || cmd == "error") {
      if (searches_ > 0) {
        --searches_;
        return Taken::kAnswer;
      }
      return Taken::kRelay;
    }
    if (cmd == "readyok" && trim(line) == "readyok") {
      if (readyChecks_ > 0) --readyChecks_;
      return Taken::kReadyok;
    }
    return Taken::kRelay;
  }

  // Every "isready" written has been answered.
  bool ready() const { return readyChecks_ == 0; }
  // After the last readyok: the last search may still print its answer.
  bool owesAnswer() const { return lastOpen_ && searches_ > 0; }
  // A search may be running (as far as the bridge can tell).
  bool searching() const { return searches_ > 0; }
  int searches() const { return searches_; }
  int readyChecks() const { return readyChecks_; }

  // The engine has been handed over: whatever it still owes belongs to nobody, and the next
  // client starts with no search of its own. `answerMissing`: the last search may still print
  // its bestmove, which the hand-over stopped waiting for.
  void handedOver(bool answerMissing) {
    searches_ = 0;
    lastOpen_ = false;
    bench_ = false;
    lateAnswer_ = answerMissing;
  }

 private:
  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  }
  static std::string_view firstWord(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && isSpace(s[b])) ++b;
    std::size_t e = b;
    while (e < s.size() && !isSpace(s[e])) ++e;
    return s.substr(b, e - b);
  }
  static std::string_view afterFirstWord(std::string_view s) {
    std::string_view w = firstWord(s);
    if (w.empty()) return {};
    return s.substr(static_cast<std::size_t>(w.data() + w.size() - s.data()));
  }

  int searches_ = 0;     // "go" lines not answered yet
  bool lastOpen_ = false;  // the last search command was a "go"
  int readyChecks_ = 0;  // "isready" lines not answered yet
  bool bench_ = false;   // a "bench" was sent since the last hand-over
  bool lateAnswer_ = false;  // the last hand-over left a bestmove that may still come
};

}  // namespace corvane
