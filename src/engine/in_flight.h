// InFlight: what an engine process still owes an answer to. A UCI engine answers "isready"
// from its input thread at once, but prints the "bestmove" of a stopped search from its search
// thread a moment later, so a "readyok" often overtakes the "bestmove" of the search it was
// meant to follow. Counting the searches and readiness checks sent, and the answers taken from
// the output queue, tells the ready handshake when nothing of the last session can still
// arrive. One per process, on the io thread: the client pump and the handshake note what they
// write, the output pump and the handshake note what they take.
#pragma once

#include <string_view>

#include "base/text.h"

namespace corvane {

class InFlight {
 public:
  // A line the engine was given (at least one byte of it). "go" starts a search that ends
  // with a "bestmove"; a "go perft" count (an extension some engines have) ends with its
  // "Nodes searched" total instead, and "stop" does not cut it short.
  void noteSent(std::string_view line) {
    std::string_view cmd = firstWord(line);
    if (cmd == "go") {
      ++searches_;
    } else if (cmd == "isready") {
      ++readyChecks_;
    }
  }
  // A line taken from the engine's output. Answers nobody waits for (a "bestmove" of a search
  // that was never counted) change nothing.
  void noteTaken(std::string_view line) {
    std::string_view cmd = firstWord(line);
    if (cmd == "bestmove" || (cmd == "Nodes" && firstWord(afterFirstWord(line)) == "searched:")) {
      if (searches_ > 0) --searches_;
    } else if (cmd == "readyok" && trim(line) == "readyok") {
      if (readyChecks_ > 0) --readyChecks_;
    }
  }
  bool searching() const { return searches_ > 0; }
  // Nothing owed: every search has printed its "bestmove", every "isready" its "readyok".
  bool settled() const { return searches_ == 0 && readyChecks_ == 0; }
  int searches() const { return searches_; }
  int readyChecks() const { return readyChecks_; }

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

  int searches_ = 0;
  int readyChecks_ = 0;
};

}  // namespace corvane
