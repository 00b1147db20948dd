/*
 * Decides what clients may do with an engine's options. judge takes a client's setoption line and
 * passes it, refuses it when the option is locked, or rewrites its number into the operator's
 * bounds. show drops the option lines of locked options from the engine's uci answer, and rewrites
 * those that have a preset or a bound. presetText writes the setoption lines that apply the
 * presets. Each splits its line into words, finds keywords with wordAt, rebuilds many-word names
 * from the original text with joinSpan, and asks locked, which puts the operator's rules over
 * lockedByDefault.
 */
#include "engine/option_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/integer.h"
#include "base/text.h"

namespace corvane {

namespace {

// Options whose value is a file, a device or a program setting that reaches beyond the
// engine: a client setting one could write wherever the service may, or take another GPU.
constexpr std::array<std::string_view, 11> kLockedNames = {
    "debug log file", "logfile",        "evalfile",   "evalfilesmall", "weightsfile", "configfile",
    "backend",        "backendoptions", "syzygypath", "bookfile",      "book file"};
// Matched at the end of the key when the type is unknown; for string options only as the last
// word, or as a capitalised end of the name as the engine spells it.
constexpr std::array<std::string_view, 4> kLockedSuffixes = {"file", "path", "dir", "directory"};

// Only these four characters separate words; any other byte, control characters included, belongs
// to a word.
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns views into `line`, so the text must outlive the result; runs of white space give no
// empty words, so "setoption  name Hash" is three words.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Spans words [from, to) of the same splitWords result as one view of the original text, inner
// spacing as typed ("Debug  Log File" keeps both spaces); empty when from >= to.
std::string_view joinSpan(const std::vector<std::string_view>& w, std::size_t from,
                          std::size_t to) {
  if (from >= to) return {};
  const char* b = w[from].data();
  const char* e = w[to - 1].data() + w[to - 1].size();
  return {b, static_cast<std::size_t>(e - b)};
}

// Index of the first word at or after `from` that equals one of `stops`, else w.size(); the match
// is exact, so "Value" is not the keyword "value".
std::size_t wordAt(const std::vector<std::string_view>& w, std::size_t from,
                   std::initializer_list<std::string_view> stops) {
  for (std::size_t i = from; i < w.size(); ++i) {
    if (std::find(stops.begin(), stops.end(), w[i]) != stops.end()) return i;
  }
  return w.size();
}

// Nothing when parseWholeNumber rejects the text, as with "many".
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t n = 0;
  if (!parseWholeNumber(text, n)) return std::nullopt;
  return n;
}

}  // namespace

// The exact names lock an option whatever its type, even a spin. A known type other than string is
// never locked by suffix. For "Profile" as a string option, the last word is "profile", not
// "file", and the name does not end in "File", so it stays unlocked.
bool lockedByDefault(std::string_view name, std::string_view type) {
  const std::string key = optionKey(name);
  if (std::find(kLockedNames.begin(), kLockedNames.end(), key) != kLockedNames.end()) return true;
  if (!type.empty() && type != "string") return false;
  if (type.empty()) {
    // The engine's spelling is not known, and an engine takes any case: the suffix alone.
    return std::any_of(kLockedSuffixes.begin(), kLockedSuffixes.end(),
                       [&](std::string_view s) { return key.ends_with(s); });
  }
  // As the engine spells it: a last word ("Weights File") or a capitalised end ("EvalFile"),
  // so that "Profile" stays a profile.
  const std::size_t space = key.rfind(' ');
  const std::string_view last =
      std::string_view(key).substr(space == std::string::npos ? 0 : space + 1);
  return std::any_of(kLockedSuffixes.begin(), kLockedSuffixes.end(), [&](std::string_view s) {
    if (last == s) return true;
    std::string cap(s);
    // Upper-cases the first letter by ASCII arithmetic, which holds because every suffix starts
    // with a lower-case letter.
    cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
    return trim(name).ends_with(cap);
  });
}

// An operator lock wins over everything; an operator unlock only lifts a built-in lock, as for
// SyzygyPath in the tests.
bool OptionPolicy::locked(std::string_view name, std::string_view type) const {
  const std::string key = optionKey(name);
  if (rules_.lockedByName(key)) return true;
  return lockedByDefault(name, type) && !rules_.unlockedByName(key);
}

// The name is the words between "name" and the first "value" (all remaining words when there is
// none); a "value" right after "name" leaves no name, and the line passes.
OptionPolicy::Verdict OptionPolicy::judge(std::string_view line, const EngineOptions& known) const {
  std::vector<std::string_view> w = splitWords(line);
  if (w.size() < 3 || w[0] != "setoption" || w[1] != "name") return {};
  const std::size_t value = wordAt(w, 2, {"value"});
  if (value == 2) return {};
  const std::string_view name = joinSpan(w, 2, value);
  const std::string key = optionKey(name);
  const UciOption* opt = known.find(key);
  // The engine's listed type and spelling when the option is known. Otherwise the type is empty,
  // which makes locked fall back to the suffix of any case, and the client's spelling is shown.
  const std::string_view type = opt ? std::string_view(opt->type) : std::string_view();
  const std::string shown = opt ? opt->name : std::string(name);
  Verdict v;
  if (locked(shown, type)) {
    v.kind = Verdict::Kind::kRefused;
    v.reply = fmt::format("info string corvane: option {} is set by the operator\n", shown);
    return v;
  }
  // Only spin options, or options of unknown type, are capped; all others pass unchanged.
  if (!type.empty() && type != "spin") return v;
  std::optional<std::int64_t> n = number(joinSpan(w, value + 1, w.size()));
  if (!n) return v;
  std::optional<std::int64_t> cap;
  // The max is checked first, then the min, so the min wins if both apply. Example: Hash 33554432
  // under max 8192 gives 8192; Hash 1 under min 64 gives 64.
  if (auto hi = rules_.maxOf(key); hi && *n > *hi) cap = hi;
  if (auto lo = rules_.minOf(key); lo && *n < *lo) cap = lo;
  if (!cap) return v;
  v.kind = Verdict::Kind::kCapped;
  // The line sent keeps the client's spelling of the name ("threads"), while the reply uses the
  // engine's ("Threads").
  v.line = fmt::format("setoption name {} value {}\n", name, *cap);
  v.reply = fmt::format("info string corvane: {} capped at {}\n", shown, *cap);
  return v;
}

bool OptionPolicy::show(std::string& line) const {
  std::vector<std::string_view> w = splitWords(line);
  if (w.size() < 2 || w[0] != "option" || w[1] != "name") return true;
  const std::size_t type = wordAt(w, 2, {"type"});
  // A line without "type", or with nothing after it, is left as it is.
  if (type == 2 || type + 1 >= w.size()) return true;
  const std::string_view name = joinSpan(w, 2, type);
  const std::string_view kind = w[type + 1];
  const std::string key = optionKey(name);
  if (locked(name, kind)) return false;
  const OptionRules::Preset* preset = rules_.preset(key);
  std::optional<std::int64_t> hi = rules_.maxOf(key);
  std::optional<std::int64_t> lo = rules_.minOf(key);
  // Any other line stays byte for byte; only lines with a preset or a bounded spin are rebuilt.
  if (!preset && !(kind == "spin" && (hi || lo))) return true;

  const std::size_t def = wordAt(w, type + 2, {"default"});
  std::string out = fmt::format("option name {} type {}", name, kind);
  if (kind == "spin") {
    // The engine's own bounds narrowed by the operator's, the default within them.
    const std::size_t minAt = wordAt(w, type + 2, {"min"});
    const std::size_t maxAt = wordAt(w, type + 2, {"max"});
    std::optional<std::int64_t> engineMin =
        minAt + 1 < w.size() ? number(w[minAt + 1]) : std::nullopt;
    std::optional<std::int64_t> engineMax =
        maxAt + 1 < w.size() ? number(w[maxAt + 1]) : std::nullopt;
    std::optional<std::int64_t> shownMin = engineMin, shownMax = engineMax;
    // Narrows, never widens: Hash listed as min 1 max 33554432, under operator min 64 and max
    // 8192, shows min 64 max 8192.
    if (lo) shownMin = engineMin ? std::max(*engineMin, *lo) : *lo;
    if (hi) shownMax = engineMax ? std::min(*engineMax, *hi) : *hi;
    // The preset replaces the engine's default, and is then clamped into the shown bounds; a
    // non-numeric default is dropped.
    std::optional<std::int64_t> d =
        preset ? number(preset->value) : (def + 1 < w.size() ? number(w[def + 1]) : std::nullopt);
    if (d && shownMax && *d > *shownMax) d = shownMax;
    if (d && shownMin && *d < *shownMin) d = shownMin;
    // Written as default, min, max; any other words of the engine's spin line are not carried
    // over.
    if (d) out += fmt::format(" default {}", *d);
    if (shownMin) out += fmt::format(" min {}", *shownMin);
    if (shownMax) out += fmt::format(" max {}", *shownMax);
  } else {
    // The preset in place of the default; whatever follows it (a combo's vars) stays.
    out += " default";
    // The preset is never null here: the check above returns for every non-spin line without one.
    if (!preset->value.empty()) out += " " + preset->value;
    // For a string option every word after "default" is its old value and is replaced. For other
    // types the tail from the first min, max or var after the old default stays, so "default Solid
    // var Solid var Wild" becomes "default Wild var Solid var Wild".
    if (kind != "string" && def < w.size()) {
      const std::size_t rest = wordAt(w, def + 1, {"min", "max", "var"});
      if (rest < w.size()) out += " " + std::string(joinSpan(w, rest, w.size()));
    } else if (kind != "string") {
      const std::size_t rest = wordAt(w, type + 2, {"var"});
      if (rest < w.size()) out += " " + std::string(joinSpan(w, rest, w.size()));
    }
  }
  out.push_back('\n');
  line = std::move(out);
  return true;
}

// Presets for options the engine did not list, and for buttons, are skipped; the name is spelt as
// the engine lists it, and an empty value leaves "value" with nothing after it.
std::string OptionPolicy::presetText(const EngineOptions& known) const {
  std::string text;
  for (const OptionRules::Preset& p : rules_.set) {
    const UciOption* opt = known.find(p.key);
    if (!opt || opt->type == "button") continue;
    text += "setoption name " + opt->name + " value";
    if (!p.value.empty()) text += " " + p.value;
    text.push_back('\n');
  }
  return text;
}

std::shared_ptr<const OptionPolicy> builtInPolicy() {
  // Built once on the first call, under C++'s thread-safe static initialisation, and shared by
  // every caller.
  static const auto policy = std::make_shared<const OptionPolicy>();
  return policy;
}

}  // namespace corvane
