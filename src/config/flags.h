// A command-line option parser with the syntax and messages of Go's flag package. A FlagSet
// binds text, boolean and integer options to variables owned by the caller (they must outlive
// the set), parses an argument list and reports the outcome as a value: it never writes to a
// stream and never exits, so the caller decides what to print and with which status to end.
// Not thread-safe; meant for start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

enum class FlagStatus {
  kOk,     // options read; remaining() holds the arguments after them
  kHelp,   // -h, -help, --h or --help was given
  kError,  // an unusable command line; message says why
};

struct FlagOutcome {
  FlagStatus status = FlagStatus::kOk;
  std::string message;  // for kError: "flag provided but not defined: -x" and the like
};

class FlagSet {
 public:
  // `name` is the program name shown in the usage text.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registration stores `value` in `*p` at once and shows it in the usage text as the
  // default. Names must be unique and must not be "h" or "help".
  void stringVar(std::string* p, std::string name, std::string value, std::string usage);
  void boolVar(bool* p, std::string name, bool value, std::string usage);
  void int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage);

  // Reads options from `args` (the program name excluded) left to right: -name or --name,
  // -name=value, or -name value for text and integer options. Reading stops at the first
  // argument that is not an option (a lone "-" included) or after a lone "--", and at the
  // first error; variables set before an error keep their new values.
  FlagOutcome parse(const std::vector<std::string>& args);

  // The arguments left after the options (valid after a kOk parse).
  const std::vector<std::string>& remaining() const { return remaining_; }

  // "Usage of <name>:\n" and one entry per option, sorted by name, in the layout of Go's
  // PrintDefaults: "  -name type\n    \thelp (default value)\n".
  std::string usage() const;

 private:
  enum class Kind { kString, kBool, kInt64 };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // as the usage text shows it
    Kind kind;
    void* target;
  };

  const Flag* find(std::string_view name) const;
  // Sets the text or integer option `flag` (given as -name) from `value`; the error message,
  // or empty.
  static std::string store(const Flag& flag, const std::string& name, const std::string& value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> remaining_;
};

}  // namespace corvane
