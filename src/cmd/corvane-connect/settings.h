// How corvane-connect was asked to run: the command line, or, when it has no arguments, the
// settings file beside the program (a GUI that takes only a program path starts it that
// way), and the token from CORVANE_TOKEN or a token file. The token never comes from the
// command line, where every local user can read it.
//
// Settings file, `<program name without extension>.conf` in the program's folder (gpu0.exe
// reads gpu0.conf), one `name = value` a line, blank lines and lines starting with # ignored:
//   server = HOST:PORT          the bridge's engine port (required)
//   token = SECRET              or token-file = PATH (relative to the settings file's folder)
//   connect-timeout = 10s       as -connect-timeout
// A token in the file, or a token file, beats CORVANE_TOKEN.
//
// Pure apart from reading the files it names; used once on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/hostport.h"

namespace corvane::connect {

inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr const char* kDefaultManagementPort = "53350";
inline constexpr const char* kTokenVariable = "CORVANE_TOKEN";

// What main() hands over.
struct Invocation {
  std::vector<std::string> args;          // the arguments after the program name
  std::string ownPath;                    // the program as started (see ownPath())
  std::optional<std::string> envToken;    // CORVANE_TOKEN, when set
};

struct Settings {
  bool scan = false;         // list the engines of a management port instead of relaying
  std::string server;        // the address as given, for messages
  HostPort target;           // the same, split; the port is a number from 1 to 65535
  std::string token;         // empty: no AUTH line
  Duration connectTimeout = kDefaultConnectTimeout;
  std::vector<std::string> warnings;  // lines for the standard error (files open to others)
};

struct ParsedInvocation {
  enum class Outcome {
    kRun,      // go on with `settings`
    kHelp,     // print `text` to the standard error, exit 0
    kUsage,    // an unusable command line: print `text` to the standard error, exit 2
    kFailure,  // the settings cannot be used (file missing, bad address): `err`, exit 1
  };
  Outcome outcome = Outcome::kRun;
  Settings settings;
  std::string text;
  Error err;
};

ParsedInvocation parseInvocation(const Invocation& inv);

// The settings file for a program at `ownPath`: the same folder and name, extension .conf.
std::string settingsFilePath(const std::string& ownPath);

// The token in a token file: its first line, trimmed. Blank is an error.
Result<std::string> readTokenFile(const std::string& path);

// HOST:PORT, [IPv6]:PORT; when `defaultPort` is given, the port may be left out (HOST, IPv6
// address with or without brackets).
Result<HostPort> parseServer(const std::string& text, const char* defaultPort = nullptr);

}  // namespace corvane::connect
