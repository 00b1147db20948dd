#include "engine/uci_options.h"

#include <algorithm>

#include "base/text.h"

namespace corvane {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words of a line as views into it, so that a run of words can be taken back with the
// spacing the engine gave it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// The text from word `from` up to (not including) word `to`, as it stands in the line.
std::string_view span(const std::vector<std::string_view>& w, std::size_t from, std::size_t to) {
  if (from >= to) return {};
  const char* b = w[from].data();
  const char* e = w[to - 1].data() + w[to - 1].size();
  return {b, static_cast<std::size_t>(e - b)};
}

// The index of the first word at or after `from` that is one of `stops`, or w.size().
std::size_t findWord(const std::vector<std::string_view>& w, std::size_t from,
                     std::initializer_list<std::string_view> stops) {
  for (std::size_t i = from; i < w.size(); ++i) {
    if (std::find(stops.begin(), stops.end(), w[i]) != stops.end()) return i;
  }
  return w.size();
}

}  // namespace

std::optional<UciOption> parseOptionLine(std::string_view line) {
  std::vector<std::string_view> w = words(line);
  if (w.size() < 2 || w[0] != "option" || w[1] != "name") return std::nullopt;
  std::size_t type = findWord(w, 2, {"type"});
  if (type == 2 || type + 1 >= w.size()) return std::nullopt;
  UciOption opt;
  opt.name = std::string(span(w, 2, type));
  opt.type = std::string(w[type + 1]);
  std::size_t def = findWord(w, type + 2, {"default"});
  if (def < w.size()) {
    std::size_t end = opt.type == "string" ? w.size() : findWord(w, def + 1, {"min", "max", "var"});
    opt.defaultValue = std::string(span(w, def + 1, end));
  }
  return opt;
}

std::optional<std::string> setoptionKey(std::string_view line) {
  std::vector<std::string_view> w = words(line);
  if (w.size() < 3 || w[0] != "setoption" || w[1] != "name") return std::nullopt;
  std::size_t value = findWord(w, 2, {"value"});
  if (value == 2) return std::nullopt;
  return optionKey(span(w, 2, value));
}

bool EngineOptions::learnFrom(std::string_view line) {
  if (trim(line) == "uciok") {
    learned_ = true;
    return true;
  }
  if (std::optional<UciOption> opt = parseOptionLine(line)) {
    std::string key = optionKey(opt->name);
    // An engine that lists a name twice means its last word on it.
    auto known = std::find(keys_.begin(), keys_.end(), key);
    if (known != keys_.end()) {
      listed_[static_cast<std::size_t>(known - keys_.begin())] = std::move(*opt);
    } else {
      keys_.push_back(std::move(key));
      listed_.push_back(std::move(*opt));
    }
  }
  return false;
}

const UciOption* EngineOptions::find(std::string_view key) const {
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return nullptr;
  return &listed_[static_cast<std::size_t>(it - keys_.begin())];
}

void EngineOptions::noteClientLine(std::string_view line) {
  // Most lines are no setoption: look no further than the first letters.
  std::string_view t = trim(line);
  if (t.size() < 9 || t.substr(0, 9) != "setoption") return;
  std::optional<std::string> key = setoptionKey(t);
  if (!key) return;
  if (std::find(touched_.begin(), touched_.end(), *key) == touched_.end()) {
    touched_.push_back(std::move(*key));
  }
}

std::vector<const UciOption*> EngineOptions::takeChanged() {
  std::vector<const UciOption*> out;
  for (const std::string& key : touched_) {
    const UciOption* opt = find(key);
    if (opt && opt->type != "button") out.push_back(opt);
  }
  touched_.clear();
  return out;
}

std::string resetLine(const UciOption& option) { return resetLine(option, option.defaultValue); }

std::string resetLine(const UciOption& option, std::string_view value) {
  std::string line = "setoption name " + option.name + " value";
  if (!value.empty()) line.append(" ").append(value);
  line.push_back('\n');
  return line;
}

}  // namespace corvane
