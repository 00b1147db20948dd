// The fake engine's tagged searches: an engine whose every search line says whose it is. A
// client puts a token "tag=XYZ" in its "position" line; each "info" line and the "bestmove"
// of a search started by a later "go" end with that tag ("info depth 3 score cp 20 nodes 300
// string tag=XYZ", "bestmove e2e4 tag=XYZ"), so a test can tell which client's search a line
// belongs to. "readyok" stays untagged, as with real engines.
//
// Searches run on a thread of their own and print "info" every 10 ms; a finite one ("go
// movetime MS", "go nodes N" for N ms, "go depth D" for D x 10 ms) ends with its bestmove, an
// infinite one runs until "stop", whose bestmove comes a delay later (fixed, or drawn from a
// seeded generator) while "isready" is answered at once. The two styles follow what
// ../shared/ENGINES.md says of the real engines:
//   Stockfish: a "go", "ucinewgame" or "setoption" during a search blocks the input thread
//     until that search has printed its bestmove (for an infinite one: for good); a
//     "position" during a search changes the tag of the next search only.
//   lc0: a "go", "position" or "ucinewgame" during a search ends it without a bestmove; after
//     a "stop" it waits instead (the input thread too) until the stopped search has printed
//     its bestmove.
//
// Everything here lives in the fake's process: the input thread calls handleTagged, the
// search threads print under the engine's one lock.
#pragma once

#include <string_view>

namespace fake {

enum class TaggedStyle { Stockfish, Lc0 };

struct TaggedSettings {
  TaggedStyle style = TaggedStyle::Stockfish;
  long lateMs = -1;     // a stopped search's bestmove this late (-1: 2 ms)
  long lateMaxMs = -1;  // or uniformly 0..lateMaxMs late, when not -1
  unsigned long seed = 0;
  // Writes one line; `text` has no line feed. Safe to call from any thread.
  void (*say)(std::string_view text) = nullptr;
};

// Takes the settings; called once, before the first handleTagged.
void startTagged(const TaggedSettings& settings);

// Handles a line the tagged engine knows ("position", "go", "stop", "ucinewgame",
// "setoption", "fake burst N", "fake burstexit N"); false for any other, which the plain fake
// then takes. "fake burst N" prints "info string burst K of N tag=XYZ" for K = 1..N as fast
// as the pipe takes them; "fake burstexit N" does the same and then exits with status 0.
bool handleTagged(std::string_view line);

}  // namespace fake
