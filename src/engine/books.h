// EngineBooks: what one engine process still owes, kept by its runtime on the io thread. The
// client pump tells it what went into the engine (clientSent), the hand-over what the bridge
// wrote (bridgeIsready), and the process's standard-output reader what came out (read), in
// the order the engine printed it; nothing else changes it. The books outlive the sessions:
// they belong to the process, not to whichever session saw the engine last.
//
// What an engine owes differs by engine. A UCI engine answers "isready" from its input thread
// at once and in order, so the "readyok" of each "isready" is known exactly: the reader tells
// the bridge's own from a client's, and takes the bridge's out of the stream. Searches are
// not known exactly: Stockfish runs them one after another and prints one "bestmove" each (a
// "go" during a search waits for it to end), lc0 ends a running search without a "bestmove"
// when "go", "position" or "ucinewgame" arrives, and a Stockfish search goes on through a
// "position". So the books count the searches sent and not answered (`open`), which is never
// fewer than the engine still runs, and the hand-over settles them with a barrier rather
// than by guessing which answer will come: with a search open it writes
// "stop\nucinewgame\nisready\n". Stockfish takes "ucinewgame" only once the stopped search has
// printed its "bestmove", lc0 ends whatever still runs, so once that "readyok" is read the
// engine owes nothing and every line of the earlier searches lies before it in the output.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

#include "base/text.h"

namespace corvane {

class EngineBooks {
 public:
  // What a line the engine printed is.
  enum class Read {
    kLine,           // output for the client that holds the engine
    kBridgeReadyok,  // the answer to the bridge's own "isready": nobody's
  };

  // A client line went into the engine's input. `whole`: its text got in entire (a line cut
  // short gets its line feed from the hand-over, so it counts only when the engine can read
  // the command it was). A "go" counts as soon as any of it got in: the engine may search.
  void clientSent(std::string_view line, bool whole) {
    const std::string_view cmd = firstWord(line);
    if (cmd == "go") {
      ++open_;
    } else if (cmd == "isready" && whole) {
      pendingReady_.push_back(false);
    }
  }

  // The bridge wrote "isready" (after every client line it will write before the answer):
  // the number of the bridge's readyok that answers it.
  std::uint64_t bridgeIsready() {
    pendingReady_.push_back(true);
    return ++bridgeAsked_;
  }

  // A line the engine printed, in order. A readyok answers the oldest "isready" not yet
  // answered; the bridge's settles every search sent before it when the hand-over's barrier
  // went with it, and the hand-over writes it only after the client's last line.
  Read read(std::string_view line) {
    const std::string_view cmd = firstWord(line);
    if (cmd == "bestmove" || (cmd == "Nodes" && firstWord(afterFirstWord(line)) == "searched:")) {
      // A "go perft" count ends with its total and no bestmove (Stockfish). lc0's "error"
      // lines are not taken as answers: an error for a command that came during a search
      // would count the search answered while it still runs.
      if (open_ > 0) --open_;
      ++answers_;
      return Read::kLine;
    }
    if (cmd == "readyok" && trim(line) == "readyok" && !pendingReady_.empty()) {
      const bool bridges = pendingReady_.front();
      pendingReady_.pop_front();
      ++answers_;
      if (bridges) {
        ++bridgeAnswered_;
        if (barrierAsked_ <= bridgeAnswered_ && barrierAsked_ != 0) {
          open_ = 0;
          barrierAsked_ = 0;
        }
        return Read::kBridgeReadyok;
      }
    }
    return Read::kLine;
  }

  // The hand-over's text, for an engine that may still owe an answer or not.
  const char* handOverText() const {
    return open_ > 0 ? "stop\nucinewgame\nisready\n" : "stop\nisready\n";
  }
  // The bridge wrote the hand-over's text: its isready's number. With a barrier in it, its
  // readyok settles every search open now.
  std::uint64_t handOverSent(bool barrier) {
    const std::uint64_t n = bridgeIsready();
    if (barrier) barrierAsked_ = n;
    return n;
  }

  // A search was sent and not answered (as far as the books can tell: maybe more than run).
  bool owes() const { return open_ > 0; }
  int open() const { return open_; }
  // The bridge's readyoks read so far: the one numbered n has come once this reaches n.
  std::uint64_t bridgeAnswered() const { return bridgeAnswered_; }
  // Answers read so far (a bestmove, a perft total, a readyok): an engine still working
  // through what a client sent shows it here.
  std::uint64_t answers() const { return answers_; }
  // "isready" lines, the client's and the bridge's, not answered yet.
  std::size_t readyPending() const { return pendingReady_.size(); }

 private:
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
  static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  }

  int open_ = 0;                     // searches sent and not answered
  std::deque<bool> pendingReady_;    // unanswered "isready" lines, oldest first: the bridge's?
  std::uint64_t bridgeAsked_ = 0;    // the bridge's "isready" lines written
  std::uint64_t bridgeAnswered_ = 0; // the bridge's readyoks read
  std::uint64_t barrierAsked_ = 0;   // the number of the last barrier's isready; 0: none
  std::uint64_t answers_ = 0;        // answers of any kind read
};

}  // namespace corvane
