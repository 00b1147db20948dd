/*
 * Implements FlagSet. Each registration writes its default into the caller's variable and records
 * a Flag with an untyped pointer to that variable. parse walks the arguments once and looks each
 * name up by linear search; it writes booleans directly and passes text and integers to store.
 * Every return from parse goes through finish, which saves the unread arguments. usage sorts
 * pointers to the flags by name and shows each default unless it is the zero value.
 */
#include "config/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "base/integer.h"
#include "base/text.h"

namespace corvane {

namespace {

// Go's strconv.ParseBool.
bool parseBoolWord(std::string_view s, bool& out) {
  // Only these exact spellings are accepted; mixed case such as "tRUE" is rejected.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

FlagOutcome fail(std::string message) { return {FlagStatus::kError, std::move(message)}; }

}  // namespace

void FlagSet::stringVar(std::string* p, std::string name, std::string value, std::string usage) {
  // The check runs only when assertions are enabled; find returns the first match, so a later flag
  // with the same name could never be reached.
  assert(!find(name) && name != "h" && name != "help");
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), std::move(value), Kind::kString, p});
}

void FlagSet::boolVar(bool* p, std::string name, bool value, std::string usage) {
  assert(!find(name) && name != "h" && name != "help");
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), value ? "true" : "false", Kind::kBool, p});
}

void FlagSet::int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  assert(!find(name) && name != "h" && name != "help");
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(value), Kind::kInt64, p});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagOutcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t next = 0;
  // Copies args[next..] into remaining_, where next is wherever reading stopped; on a kOk outcome
  // that is the first argument not consumed.
  auto finish = [&](FlagOutcome outcome) {
    remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return outcome;
  };
  while (next < args.size()) {
    const std::string& s = args[next];
    // "", "-" and any word without a leading dash end option reading and stay in remaining_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---s" (a third dash), "-=x" and "--=x"; the equals sign can then never be at index
    // 0.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(fail(fmt::format("bad flag syntax: {}", s)));
    }
    ++next;
    bool hasValue = false;
    std::string value;
    // The value begins after the first '=', so "--s=a=b" gives the name "s" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (!flag) {
      // Help names are tried only after the lookup fails, so an unknown option earlier in the list
      // is reported first: "-s x -y -h" is an error, not help.
      if (name == "help" || name == "h") return finish({FlagStatus::kHelp, {}});
      return finish(fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (flag->kind == Kind::kBool) {
      // A bare boolean sets true; only "-b=word" can set false, and "-b false" leaves "false" as
      // the first remaining argument.
      bool b = true;
      if (hasValue && !parseBoolWord(value, b)) {
        return finish(
            fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name)));
      }
      *static_cast<bool*>(flag->target) = b;
      continue;
    }
    // Text and integer options take the next argument as their value, even one that begins
    // with a dash.
    if (!hasValue && next < args.size()) {
      // The next argument is taken as the value even when it is "--" or "-b".
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return finish(fail(fmt::format("flag needs an argument: -{}", name)));
    if (std::string err = store(*flag, name, value); !err.empty()) return finish(fail(err));
  }
  return finish({FlagStatus::kOk, {}});
}

std::string FlagSet::store(const Flag& flag, const std::string& name, const std::string& value) {
  if (flag.kind == Kind::kString) {
    *static_cast<std::string*>(flag.target) = value;
    return {};
  }
  // Per the tests, parseInt64 accepts a 0x prefix, a leading 0 for octal and underscores: "-0x10"
  // gives -16, "010" gives 8 and "1_000" gives 1000, while "08" fails.
  Result<std::int64_t> n = parseInt64(value);
  if (!n.ok()) {
    return fmt::format("invalid value {} for flag -{}: {}", quote(value), name, n.err.message());
  }
  *static_cast<std::int64_t*>(flag.target) = n.value;
  return {};
}

std::string FlagSet::usage() const {
  // Pointers are sorted so that flags_ keeps its registration order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag* f : sorted) {
    std::string line = fmt::format("  -{}", f->name);
    bool zero = false;
    switch (f->kind) {
      case Kind::kString:
        line += " string";
        // Zero defaults are an empty text, "0" and "false"; none of them is printed as a default.
        zero = f->defValue.empty();
        break;
      case Kind::kInt64:
        line += " int";
        zero = f->defValue == "0";
        break;
      case Kind::kBool:
        zero = f->defValue == "false";
        break;
    }
    // A one-letter boolean keeps its help on the same line, as Go prints it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the help text is followed by the same indent, so every help line lines up.
    for (char c : f->usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (!zero) {
      // Text defaults are quoted; numbers and true are shown bare.
      line += f->kind == Kind::kString ? fmt::format(" (default {})", quote(f->defValue))
                                       : fmt::format(" (default {})", f->defValue);
    }
    out += line;
    out.push_back('\n');
  }
  return out;
}

}  // namespace corvane
