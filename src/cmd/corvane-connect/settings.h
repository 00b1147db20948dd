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
//   tls = yes                   as -tls (yes or no)
//   tls-ca = PATH, tls-pin = sha256:HEX, tls-cert = PATH, tls-key = PATH: as the options
// A token in the file, or a token file, beats CORVANE_TOKEN. Relative paths are relative to
// the settings file's folder.
//
// The TLS options other than -tls never switch TLS on by themselves: given without it, they
// are refused, so that a user who set a pin but forgot -tls is told so instead of sending the
// token in clear text.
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

// How to speak TLS with the bridge; the certificate files are read when connecting.
struct TlsSettings {
  bool enabled = false;
  std::string caFile;    // trust only this authority (PEM); empty: the system's store
  std::string pin;       // "sha256:<64 lower-case hex digits>": accept exactly that certificate
  std::string certFile;  // a client certificate (PEM) and its key, for bridges that ask
  std::string keyFile;
};

struct Settings {
  bool scan = false;         // list the engines of a management port instead of relaying
  std::string server;        // the address as given, for messages
  HostPort target;           // the same, split; the port is a number from 1 to 65535
  std::string token;         // empty: no AUTH line
  Duration connectTimeout = kDefaultConnectTimeout;  // connecting and the TLS handshake
  TlsSettings tls;
  std::vector<std::string> warnings;  // lines for the standard error (files open to others)
};

struct ParsedInvocation {
  enum class Outcome {
    kRun,      // go on with `settings`
    kHelp,     // print `text` to the standard error, exit 0
    kVersion,  // print `text` (the version line) to the standard output, exit 0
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

// A certificate pin as given ("sha256:" and 64 hex digits, in either case, pairs optionally
// separated by colons as `openssl x509 -fingerprint -sha256` prints them), normalized to
// "sha256:" and lower-case digits.
Result<std::string> parsePin(std::string_view text);

// HOST:PORT, [IPv6]:PORT; when `defaultPort` is given, the port may be left out (HOST, IPv6
// address with or without brackets).
Result<HostPort> parseServer(const std::string& text, const char* defaultPort = nullptr);

}  // namespace corvane::connect
