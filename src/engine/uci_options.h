// What the engine offers as settings and what a client changed of them. The engine lists its
// options in answer to "uci" ("option name Hash type spin default 16 min 1 max 33554432");
// a client changes one with "setoption name Hash value 64". Names may hold spaces ("Debug
// Log File") and compare without regard to case, as engines compare them; a name is kept as
// the engine spells it, so that the line that puts it back reads as the engine expects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine_options.h"  // optionKey

namespace corvane {

struct UciOption {
  std::string name;          // as the engine spells it
  std::string type;          // check, spin, combo, button or string
  std::string defaultValue;  // as the engine printed it ("<empty>" stays "<empty>")
};

// The option an "option name ... type ..." line describes; nothing for any other line. The
// default runs up to the "min", "max" or "var" that follows it, except for a string, whose
// default is the rest of the line.
std::optional<UciOption> parseOptionLine(std::string_view line);

// The name a "setoption name <N> [value <V>]" line sets, in the form names compare in
// (lower case, one space between words); nothing for any other line.
std::optional<std::string> setoptionKey(std::string_view line);

// The options one engine process listed, and the ones a client has set since the last reset.
class EngineOptions {
 public:
  bool learned() const { return learned_; }
  // Takes one line of the answer to "uci"; true once it is the closing "uciok".
  bool learnFrom(std::string_view line);
  const std::vector<UciOption>& listed() const { return listed_; }
  const UciOption* find(std::string_view key) const;

  // Notes a line a client gave the engine; only "setoption" lines count.
  void noteClientLine(std::string_view line);
  // The options to put back: those set since the last call that the engine listed, buttons
  // excepted, in the order they were first set. Forgets what was set.
  std::vector<const UciOption*> takeChanged();

 private:
  std::vector<UciOption> listed_;
  std::vector<std::string> keys_;  // optionKey of each listed option
  std::vector<std::string> touched_;
  bool learned_ = false;
};

// "setoption name <N> value <default>" and a line feed: the line that puts `option` back.
std::string resetLine(const UciOption& option);
// The same with `value` in place of the default.
std::string resetLine(const UciOption& option, std::string_view value);

}  // namespace corvane
