// Reading the daemon's settings: environment defaults, the command line and the timeout
// texts, into one Config. parseFlags runs once on the main thread before any task exists and
// may end the process; everything else here is a pure function (parseShutdownTimeout logs)
// so that tests can drive it with a fake environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"

namespace corvane {

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

struct ParseOutcome {
  Config config;
  // Nothing: start-up goes on with `config`. Otherwise the process must end with this status
  // (0 help or version, 2 unusable command line, 1 invalid timeout, TLS files that do not go
  // together, or a token file that cannot be used).
  std::optional<int> exitStatus;
  // What to write to standard output (the version) and to standard error (usage text,
  // message line) before exiting, unprefixed.
  std::string stdoutText;
  std::string stderrText;
  // For exit status 1: the fatal log message.
  std::string fatalMessage;
};

// The whole of parseFlags without its side effects on the process: `args[0]` is the program
// name as invoked, the rest are the options. A bad LC0_SHUTDOWN_TIMEOUT is logged here. The
// session token is read here too, from the token file or the variable the options name (a
// token file that every user can read is logged as a warning).
ParseOutcome parseFlagsFrom(const std::vector<std::string>& args, const EnvLookup& getenv);

// Builds the Config from the process's environment and command line. Writes the usage text
// and exits 0 on a help request, the version on -version; writes the message and the usage
// and exits 2 on an unusable command line; logs fatally (exit 1) on an invalid timeout, TLS
// files that do not go together, or a token file that cannot be used.
Config parseFlags(int argc, char** argv);

// Boolean words, trimmed and case-blind: 1 y yes on true / 0 n no off false; any other text
// gives `fallback`.
bool parseBoolEnv(std::string_view raw, bool fallback);

// The grace period for a quitting engine from LC0_SHUTDOWN_TIMEOUT: a duration text or a
// positive whole number of seconds, taken untrimmed; 3s when blank. Anything else logs
// "invalid LC0_SHUTDOWN_TIMEOUT=%q, defaulting to 3s" and gives 3s.
Duration parseShutdownTimeout(std::string_view raw);

// An idle timeout: blank or "0" disables (0); otherwise a non-negative duration text or
// whole number of seconds, after trimming. The error message is the fatal log text, quoting
// `raw` as given.
Result<Duration> checkIdleTimeout(std::string_view raw);

// The ready timeout (-ready-timeout, UCI_READY_TIMEOUT): blank gives 30s; otherwise a
// positive duration text or whole number of seconds, after trimming. The error message is
// the fatal log text, quoting `raw` as given.
Result<Duration> checkReadyTimeout(std::string_view raw);

// checkIdleTimeout, ending the process with a fatal log when the text is unusable.
Duration parseIdleTimeout(std::string_view raw);

}  // namespace corvane
