// OptionPolicy: what clients may do with an engine's options. The operator's rules (the
// engine options file, config/engine_options.h) over the built-in locks: options that name
// files or devices (Debug Log File, LogFile, EvalFile, WeightsFile, Backend, SyzygyPath, any
// string option whose name ends in File, Path, Dir or Directory, ...) are the operator's
// alone, with or without a file. A policy is plain data, never changed once built: the
// runtime holds the current one (replaced at a reload) and each process the one its session
// works under. Lives on the io thread, like its holders.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/engine_options.h"
#include "engine/uci_options.h"

namespace corvane {

// Whether an option is locked without any file: by its name, or, for the suffixes, as a
// string option. `name` is spelt as the engine lists it and `type` is its type; an empty
// `type` means the engine's list is not known, and then any name that ends in a suffix, in
// any case, is locked.
bool lockedByDefault(std::string_view name, std::string_view type);

class OptionPolicy {
 public:
  OptionPolicy() = default;
  explicit OptionPolicy(OptionRules rules) : rules_(std::move(rules)) {}

  const OptionRules& rules() const { return rules_; }
  // `name` and `type` as for lockedByDefault.
  bool locked(std::string_view name, std::string_view type) const;

  // What becomes of a client's "setoption" line.
  struct Verdict {
    enum class Kind { kPass, kRefused, kCapped };
    Kind kind = Kind::kPass;
    std::string line;   // kCapped: the line to send instead
    std::string reply;  // kRefused, kCapped: the "info string corvane: ..." line for the client
  };
  // `line` is a client line that begins (after white space) with "setoption"; `known` the
  // options the process listed (maybe none learned).
  Verdict judge(std::string_view line, const EngineOptions& known) const;

  // A line of a "uci" answer, with its line feed: an "option name ..." line of a locked
  // option goes (false); one with a preset or a bound shows them (the preset as its
  // default, the bounds as its min and max). Other lines stay as they are.
  bool show(std::string& line) const;

  // The setoption lines of the presets the process lists, in file order.
  std::string presetText(const EngineOptions& known) const;

 private:
  OptionRules rules_;
};

// The policy of an engine without an options file: the built-in locks alone.
std::shared_ptr<const OptionPolicy> builtInPolicy();

}  // namespace corvane
