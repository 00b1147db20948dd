/*
 * Turns a TOML engine options file into option rules per engine. The file holds an [all] table and
 * one table per known engine, each with set, max, min, locked and unlocked. loadEngineOptions
 * reads the file within a size limit, and parseEngineOptions checks every top-level table through
 * readRules. It then checks each preset against the bounds that apply to it once [all] and the
 * engine's table are merged by rulesFor. Option names are matched by optionKey, lower-case with
 * whitespace runs cut to one space. Every error names the file line it comes from.
 */
#include "config/engine_options.h"

#include <fmt/format.h>

#include <algorithm>

// Header-only, without exceptions: a parse failure is a value.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "base/integer.h"
#include "base/text.h"
#include "config/small_file.h"

namespace corvane {

namespace {

// The whitespace that optionKey splits a name on.
bool nameSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

template <typename T>
const T* byKey(const std::vector<T>& list, std::string_view key) {
  // A linear search that returns the first entry with the key. The pointer points into `list` and
  // holds only until the list changes.
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.key == key; });
  return it == list.end() ? nullptr : &*it;
}

// Puts `entry` in `list`, replacing one of the same name.
template <typename T>
void putByKey(std::vector<T>& list, T entry) {
  // A replaced entry keeps its first position. Example: [all] sets Threads=2 and the engine sets
  // Threads=4, which leaves one entry, 4, in the slot of the first.
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return e.key == entry.key; });
  if (it != list.end()) {
    *it = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
}

void addKey(std::vector<std::string>& list, std::string key) {
  // Keeps the list free of duplicates, in first-seen order.
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

Error at(std::int64_t line, std::string_view path, std::string_view why) {
  return Error::make(fmt::format("line {}: {}: {}", line, path, why));
}

std::int64_t lineOf(const toml::node& n) {
  return static_cast<std::int64_t>(n.source().begin.line);
}

// A value of `set`: a check's true/false, a spin's number, a string or combo's text.
Result<std::string> presetValue(const toml::node& v, std::string_view path) {
  // Bool is tried before the integer case, and value_exact does no converting: true gives "true",
  // 8 gives "8", and a float such as 1.5 falls through to the error.
  if (auto b = v.value_exact<bool>()) return std::string(*b ? "true" : "false");
  if (auto i = v.value_exact<std::int64_t>()) return std::to_string(*i);
  if (auto s = v.value_exact<std::string>()) {
    // A text with a carriage return or line feed is refused, so a preset is always a single line.
    if (s->find_first_of("\r\n") != std::string::npos) {
      return at(lineOf(v), path, "a value on one line");
    }
    return *s;
  }
  return at(lineOf(v), path, "want true, false, a whole number or a text");
}

// The entries of a table in the order the file writes them (a table iterates by key).
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(&k, &v);
  // Sorts by source line, then column, because a toml::table iterates by key. readSet uses this so
  // presets keep the file's order; bounds are only looked up by key and skip it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return out;
}

Error readSet(const toml::table& t, std::string_view where, OptionRules& rules) {
  for (auto [kp, vp] : inFileOrder(t)) {
    const toml::key& k = *kp;
    const toml::node& v = *vp;
    const std::string path = fmt::format("{}.{}", where, k.str());
    Result<std::string> value = presetValue(v, path);
    if (!value.ok()) return value.err;
    // `name` keeps the file's spelling and the key is normalised. "Threads" followed by "threads"
    // leaves one preset, the later value.
    putByKey(rules.set, OptionRules::Preset{std::string(k.str()), optionKey(k.str()), value.value});
  }
  return {};
}

Error readBounds(const toml::table& t, std::string_view where,
                 std::vector<OptionRules::Bound>& out) {
  for (auto&& [k, v] : t) {
    const std::string path = fmt::format("{}.{}", where, k.str());
    // Only an exact integer passes; floats and texts are refused.
    auto i = v.value_exact<std::int64_t>();
    if (!i) return at(lineOf(v), path, "want a whole number");
    putByKey(out, OptionRules::Bound{std::string(k.str()), optionKey(k.str()), *i});
  }
  return {};
}

Error readNames(const toml::array& a, std::string_view where, std::vector<std::string>& out) {
  for (const toml::node& v : a) {
    auto s = v.value_exact<std::string>();
    // A non-text or blank entry fails the whole list. Names are stored as keys, with duplicates
    // dropped.
    if (!s || isBlank(*s)) return at(lineOf(v), where, "want a list of option names");
    addKey(out, optionKey(*s));
  }
  return {};
}

// One table of the file: [all] or an engine's.
Error readRules(const toml::table& t, std::string_view where, OptionRules& rules) {
  for (auto&& [k, v] : t) {
    const std::string path = fmt::format("{}.{}", where, k.str());
    const std::string_view name = k.str();
    // set, max and min must be tables, and locked and unlocked must be arrays. Any other key fails
    // at the key's own line.
    if (name == "set" || name == "max" || name == "min") {
      const toml::table* sub = v.as_table();
      if (!sub) return at(lineOf(v), path, "want a table of option names");
      Error err = name == "set"   ? readSet(*sub, path, rules)
                  : name == "max" ? readBounds(*sub, path, rules.max)
                                  : readBounds(*sub, path, rules.min);
      if (err) return err;
    } else if (name == "locked" || name == "unlocked") {
      const toml::array* list = v.as_array();
      if (!list) return at(lineOf(v), path, "want a list of option names");
      if (Error err = readNames(*list, path, name == "locked" ? rules.locked : rules.unlocked)) {
        return err;
      }
    } else {
      return at(static_cast<std::int64_t>(k.source().begin.line), path,
                "unknown key (want set, locked, unlocked, max or min)");
    }
  }
  return {};
}

// The operator's own presets must lie within the operator's own bounds.
Error checkPresets(const OptionRules& rules, std::string_view where) {
  // Only presets that have a bound and parse as whole numbers are checked; texts and booleans are
  // skipped. Example: max Threads=8 with set Threads=16 fails as "all: Threads is set to 16,
  // outside its bounds".
  for (const OptionRules::Preset& p : rules.set) {
    std::optional<std::int64_t> hi = rules.maxOf(p.key);
    std::optional<std::int64_t> lo = rules.minOf(p.key);
    if (!hi && !lo) continue;
    std::int64_t n = 0;
    if (!parseWholeNumber(p.value, n)) continue;
    if ((hi && n > *hi) || (lo && n < *lo)) {
      return Error::make(
          fmt::format("{}: {} is set to {}, outside its bounds", where, p.name, p.value));
    }
  }
  return {};
}

}  // namespace

std::string optionKey(std::string_view name) {
  std::string key;
  std::size_t i = 0;
  // Example: "  Hash   Size " becomes "hash size"; an empty or all-space name gives "".
  while (i < name.size()) {
    while (i < name.size() && nameSpace(name[i])) ++i;
    std::size_t b = i;
    while (i < name.size() && !nameSpace(name[i])) ++i;
    if (i == b) break;
    if (!key.empty()) key.push_back(' ');
    key.append(toLower(name.substr(b, i - b)));
  }
  return key;
}

// Each option once, under the first spelling met, in this order: presets, max, min, locked,
// unlocked. locked and unlocked already hold keys, so their key is their name.
std::vector<std::string> OptionRules::names() const {
  std::vector<std::string> out, keys;
  auto add = [&](const std::string& name, const std::string& key) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    out.push_back(name);
  };
  for (const Preset& p : set) add(p.name, p.key);
  for (const Bound& b : max) add(b.name, b.key);
  for (const Bound& b : min) add(b.name, b.key);
  for (const std::string& k : locked) add(k, k);
  for (const std::string& k : unlocked) add(k, k);
  return out;
}

const OptionRules::Preset* OptionRules::preset(std::string_view key) const {
  return byKey(set, key);
}
std::optional<std::int64_t> OptionRules::maxOf(std::string_view key) const {
  if (const Bound* b = byKey(max, key)) return b->value;
  return std::nullopt;
}
std::optional<std::int64_t> OptionRules::minOf(std::string_view key) const {
  if (const Bound* b = byKey(min, key)) return b->value;
  return std::nullopt;
}
bool OptionRules::lockedByName(std::string_view key) const {
  return std::find(locked.begin(), locked.end(), key) != locked.end();
}
bool OptionRules::unlockedByName(std::string_view key) const {
  return std::find(unlocked.begin(), unlocked.end(), key) != unlocked.end();
}

OptionRules EngineOptionsFile::rulesFor(std::string_view engine) const {
  // Starts from a copy of [all] and merges each entry named `engine` over it: presets and bounds
  // replace by key, and locked and unlocked names are added. An engine without its own table gets
  // [all] alone.
  OptionRules out = all;
  for (const auto& [name, own] : engines) {
    if (name != engine) continue;
    for (const auto& p : own.set) putByKey(out.set, p);
    for (const auto& b : own.max) putByKey(out.max, b);
    for (const auto& b : own.min) putByKey(out.min, b);
    for (const auto& k : own.locked) addKey(out.locked, k);
    for (const auto& k : own.unlocked) addKey(out.unlocked, k);
  }
  return out;
}

Result<EngineOptionsFile> parseEngineOptions(std::string_view text,
                                             const std::vector<std::string>& engineNames) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    // A syntax error is reported with toml++'s line and description.
    return Error::make(fmt::format("line {}: {}", e.source().begin.line, e.description()));
  }
  EngineOptionsFile file;
  for (auto&& [k, v] : parsed.table()) {
    const std::string name(k.str());
    const std::int64_t line = static_cast<std::int64_t>(k.source().begin.line);
    const toml::table* t = v.as_table();
    // Every top-level value must be a table, so a bare `key = 1` at the top of the file is
    // refused.
    if (!t) return at(line, name, "want a table ([all] or [ENGINE])");
    OptionRules rules;
    if (Error err = readRules(*t, name, rules)) return err;
    if (name == "all") {
      file.all = std::move(rules);
      continue;
    }
    // The table name must equal one of the engine names exactly; a case difference is refused.
    if (std::find(engineNames.begin(), engineNames.end(), name) == engineNames.end()) {
      return at(line, name, "no engine is named so");
    }
    file.engines.emplace_back(name, std::move(rules));
  }
  // Checks are made on the merged rules, so an engine's bound can refuse an [all] preset, and an
  // engine's preset must also meet the [all] bounds.
  if (Error err = checkPresets(file.all, "all")) return err;
  for (const auto& [name, own] : file.engines) {
    if (Error err = checkPresets(file.rulesFor(name), name)) return err;
  }
  return file;
}

Result<EngineOptionsFile> loadEngineOptions(const std::string& path,
                                            const std::vector<std::string>& engineNames) {
  const std::string context = fmt::format("engine options file {}", path);
  // Errors from reading and from parsing are both wrapped as "engine options file PATH".
  Result<std::string> text = readSmallFile(path, kMaxEngineOptionsFile);
  if (!text.ok()) return Error::wrap(context, text.err);
  Result<EngineOptionsFile> file = parseEngineOptions(text.value, engineNames);
  if (!file.ok()) return Error::wrap(context, file.err);
  // The path is recorded only on success; installEngineOptions logs it.
  file.value.path = path;
  return file;
}

}  // namespace corvane
