// The engine options file (-engine-options): what the operator sets up for the engines and
// keeps out of the clients' reach. TOML, one table per engine name and [all] for every
// engine:
//
//   [all]
//   locked = ["UCI_LimitStrength"]
//   [stockfish]
//   set = { Threads = 8, Hash = 4096, SyzygyPath = "/srv/syzygy" }
//   max = { Threads = 16, Hash = 8192 }
//
// `set` are setoption lines sent after every engine start (and what -reset-options puts
// back), `locked` names clients may not change, `unlocked` names taken out of the built-in
// locks, `max` and `min` bounds for spin options. Names compare as UCI names do
// (optionKey). An EngineOptionsFile is plain data, built whole by loadEngineOptions (at
// start-up on the main thread, at a reload on the blocking pool) and never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane {

// The largest options file read, in bytes.
inline constexpr std::size_t kMaxEngineOptionsFile = 1024 * 1024;

// The form in which option names compare: lower case, words joined by one space.
std::string optionKey(std::string_view name);

// One engine's rules: [all] with the engine's own table over it. Names are kept as the file
// writes them; `key`s are their optionKey.
struct OptionRules {
  struct Preset {
    std::string name;
    std::string key;
    std::string value;  // as a setoption value: true/false, a number, or the text
  };
  struct Bound {
    std::string name;
    std::string key;
    std::int64_t value = 0;
  };
  std::vector<Preset> set;
  std::vector<std::string> locked;    // optionKeys
  std::vector<std::string> unlocked;  // optionKeys
  std::vector<Bound> max;
  std::vector<Bound> min;
  // Every name the rules mention, as written, each once: for the check against the
  // engine's own list.
  std::vector<std::string> names() const;

  const Preset* preset(std::string_view key) const;
  std::optional<std::int64_t> maxOf(std::string_view key) const;
  std::optional<std::int64_t> minOf(std::string_view key) const;
  bool lockedByName(std::string_view key) const;
  bool unlockedByName(std::string_view key) const;
};

struct EngineOptionsFile {
  std::string path;
  OptionRules all;
  std::vector<std::pair<std::string, OptionRules>> engines;  // engine name, its own table
  // [all] merged with the engine's table: the engine's set, max and min replace those of
  // [all] for the same name; the lists add up.
  OptionRules rulesFor(std::string_view engine) const;
};

// The rules in `text`; `engineNames` are the engines a table may name. Errors name the line
// and the key ("line 4: stockfish.max.Threads: want a whole number").
Result<EngineOptionsFile> parseEngineOptions(std::string_view text,
                                             const std::vector<std::string>& engineNames);

// Reads and parses the file at `path` (a regular file of at most kMaxEngineOptionsFile
// bytes, opened without blocking). Errors begin "engine options file PATH: ".
Result<EngineOptionsFile> loadEngineOptions(const std::string& path,
                                            const std::vector<std::string>& engineNames);

}  // namespace corvane
