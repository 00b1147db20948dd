// What one client of the randomised session test does, drawn from a seeded generator: the
// lines it sends, how it reads between them (normally, slowly or not at all), and how it
// leaves; and, worked out while drawing, what the engine owes it by the time it leaves (its
// readyok lines, the bestmove of every search it stopped, its burst lines). The tags in its
// "position" lines are its own: "<name>s<N>" for its N-th position. Plain data, drawn on the
// client's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace corvane::testing {

// How the fake engine searches (tests/fake_tagged.h): as Stockfish 15.1 or as lc0 does.
enum class EngineStyle { Stockfish, Lc0 };

enum class Reading {
  Normal,   // everything that arrives, at once
  Slow,     // small reads with pauses between them
  Stalled,  // nothing for the time of the step
};

enum class Leave {
  Quit,       // "quit", then read to the end
  HalfClose,  // shut down the sending side, then read to the end
  Close,      // read what has arrived, then close
  Reset,      // close with SO_LINGER 0
  Wait,       // send nothing more and read to the end (after "fake burstexit", whose exit ends it)
};

// Lines sent at once, then a time of reading; first, when `awaitBestmove` names a tag, the
// client reads until that search's bestmove has come (or a time limit).
struct Step {
  std::string send;
  Reading reading = Reading::Normal;
  std::chrono::milliseconds readFor{0};
  std::string awaitBestmove;
};

// A "fake burst N" or "fake burstexit N": N lines "info string burst K of N tag=T".
struct Burst {
  std::string tag;
  long lines = 0;
  bool exits = false;
};

struct Script {
  std::string name;  // also the prefix of its tags
  std::uint64_t seed = 0;
  bool smallWindow = false;  // a receive buffer of 128 KiB, not the megabytes of autotuning
  std::size_t slowChunk = 128;
  std::chrono::milliseconds slowPause{10};
  // The first step is always "isready", read until its readyok: the client's turn has come.
  std::vector<Step> steps;
  Leave leave = Leave::Quit;
  // How it reads to the end, after quit or half-close: normally, or slowly for a while first.
  Reading finalReading = Reading::Normal;
  std::chrono::milliseconds finalSlowFor{0};

  // Owed, as the script stands at its leave.
  int isreadys = 0;               // "isready" lines sent, the first one's included
  std::set<std::string> tags;     // every tag it sent
  std::set<std::string> stopped;  // searches it stopped whose bestmove must come
  std::vector<Burst> bursts;
  bool exits() const { return !bursts.empty() && bursts.back().exits; }
  bool readsToEnd() const { return leave == Leave::Quit || leave == Leave::HalfClose || exits(); }

  // One line that says everything the script does, to reproduce it.
  std::string describe() const;
};

// Draws the script of client `name` from `seed`. With the Stockfish style it never sends a
// "go" or "ucinewgame" while a search may run without a "stop" first: the real engine blocks
// its input thread on them until the search ends, which for an infinite one is never (a
// "position" during a search it does send: the search goes on). With lc0 it also supersedes
// searches without a "stop", as lc0's users do. After a stop it awaits the bestmove before a
// line the engine would hold back for it, as GUIs do.
Script drawScript(std::uint64_t seed, EngineStyle style, const std::string& name);

const char* readingName(Reading r);
const char* leaveName(Leave l);

}  // namespace corvane::testing
