/*
 * Turns the program's invocation into Settings, from command-line flags or, with no arguments,
 * from a NAME = VALUE file beside the program. parseInvocation parses flags with FlagSet, then
 * validates the timeout, the server address and the TLS options through checkTls, and takes the
 * token from -token-file or the environment. fromSettingsFile applies the same rules, with errors
 * naming the file and line. Relay settings that may hold a token pass through checked before being
 * returned. Warnings about token files that others can read are collected in Settings rather than
 * printed here.
 */
#include "cmd/corvane-connect/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "base/integer.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/corvane-connect/platform.h"
#include "config/flags.h"

namespace corvane::connect {

namespace {

using Outcome = ParsedInvocation::Outcome;

constexpr std::string_view kUsageHead =
    "Usage: corvane-connect [-token-file PATH] [-connect-timeout 10s] HOST:PORT\n"
    "       corvane-connect -tls [-tls-ca FILE | -tls-pin sha256:HEX]\n"
    "                       [-tls-cert FILE -tls-key FILE] [other options] HOST:PORT\n"
    "       corvane-connect -scan HOST[:PORT]\n"
    "       corvane-connect   (no arguments: reads NAME.conf beside the program)\n"
    "Relays a chess GUI's engine protocol on the standard streams to a corvane engine port.\n"
    "The token comes from the environment variable CORVANE_TOKEN or from -token-file.\n";

// A failure carries only the error, with no usage text. It serves errors about files and tokens
// rather than about the shape of the command line.
ParsedInvocation failure(Error err) {
  ParsedInvocation p;
  p.outcome = Outcome::kFailure;
  p.err = std::move(err);
  return p;
}

// The text is the message, then the fixed usage head, then FlagSet's list of flags.
ParsedInvocation usageError(std::string message, const FlagSet& fs) {
  ParsedInvocation p;
  p.outcome = Outcome::kUsage;
  p.text = message + "\n" + std::string(kUsageHead) + fs.usage();
  return p;
}

// The trailing separator is kept, so folderOf(path) + name joins directly: "/opt/cc/relay" gives
// "/opt/cc/". A bare name gives "", so relative names stay relative to the working directory.
std::string folderOf(const std::string& path) {
  std::size_t cut = path.find_last_of(kPathSeparators);
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string warningFor(const std::string& path) {
  return fmt::format(
      "corvane-connect: warning: {} holds the token and other users can read it; make it "
      "readable by its owner only (chmod 600 {})\n",
      path, path);
}

// Zero and negative durations are refused as well as unparsable text; the message quotes the text
// as given, untrimmed.
Result<Duration> parseTimeout(std::string_view text) {
  std::optional<Duration> d = parseDuration(trim(text));
  if (!d || d->count() <= 0) {
    return Error::make(fmt::format("invalid connect timeout {}: want a duration such as 10s",
                                   quote(text)));
  }
  return *d;
}

// The TLS settings' rules, in the words of the command line or of the settings file.
Error checkTls(TlsSettings& t, bool inFile) {
  // The same rule is named "-tls-ca" on the command line and "tls-ca" in the settings file.
  auto name = [&](const char* n) {
    std::string out = inFile ? "" : "-";
    out += n;
    return out;
  };
  std::pair<const std::string*, const char*> given[] = {
      {&t.caFile, "tls-ca"}, {&t.pin, "tls-pin"}, {&t.certFile, "tls-cert"}, {&t.keyFile, "tls-key"}};
  // This runs before the pairing rules, so "-tls-pin x" without -tls reports the missing -tls
  // rather than the pin's format.
  for (const auto& [value, n] : given) {
    if (!value->empty() && !t.enabled) {
      return Error::make(fmt::format("{} needs {}: without it the connection is plain text",
                                     name(n), inFile ? "tls = yes" : "-tls"));
    }
  }
  if (!t.caFile.empty() && !t.pin.empty()) {
    return Error::make(fmt::format("give {} or {}, not both", name("tls-ca"), name("tls-pin")));
  }
  // Exactly one of the two given is an error; both or neither pass.
  if (t.certFile.empty() != t.keyFile.empty()) {
    return Error::make(fmt::format("{} and {} go together", name("tls-cert"), name("tls-key")));
  }
  if (!t.pin.empty()) {
    Result<std::string> pin = parsePin(t.pin);
    if (!pin.ok()) return pin.err;
    // The pin is normalised in place to "sha256:" plus lowercase hex, which is why t is taken by
    // non-const reference.
    t.pin = pin.value;
  }
  return {};
}

// The token from a token file, with the warning when the file is open to others.
Error takeTokenFile(const std::string& path, Settings& s) {
  Result<std::string> token = readTokenFile(path);
  if (!token.ok()) return token.err;
  s.token = std::move(token.value);
  // The warning is added only after the token was read successfully.
  if (readableByOthers(path)) s.warnings.push_back(warningFor(path));
  return {};
}

// The settings file's lines, name to value and line number.
struct FileSetting {
  std::string value;
  int line = 0;
};

// Line numbers count blank and comment lines too, so they match what an editor shows. Since trim
// removes "\r", files with CRLF line ends parse the same.
Result<std::map<std::string, FileSetting>> readSettingsFile(const std::string& path) {
  Result<std::string> text = readTextFile(path);
  if (!text.ok()) {
    return Error::wrap(fmt::format("no server given and no settings file {}", path), text.err);
  }
  std::string_view rest = text.value;
  // Notepad starts a UTF-8 file with a byte order mark.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  std::map<std::string, FileSetting> out;
  for (int number = 1; !rest.empty(); ++number) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Only a "#" at the start of a trimmed line makes a comment; a "#" later on is part of the
    // value.
    if (line.empty() || line[0] == '#') continue;
    // The first "=" splits the line, so a value may itself hold "=": "token = a=b" gives the token
    // "a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error::make(fmt::format("{} line {}: want NAME = VALUE", path, number));
    }
    std::string name(trim(line.substr(0, eq)));
    static constexpr std::string_view kNames[] = {"server",  "token",   "token-file", "connect-timeout",
                                                  "tls",     "tls-ca",  "tls-pin",    "tls-cert",
                                                  "tls-key"};
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
      return Error::make(fmt::format("{} line {}: unknown setting {}", path, number, quote(name)));
    }
    // A repeated name is an error rather than the last one winning.
    if (out.count(name)) {
      return Error::make(fmt::format("{} line {}: {} is set twice", path, number, name));
    }
    // An empty value is accepted here; each setting's own check decides whether empty is allowed.
    out[name] = FileSetting{std::string(trim(line.substr(eq + 1))), number};
  }
  return out;
}

// A token is one line: a line break in it would send the bridge a second line after the
// AUTH line, and that line would reach the engine.
ParsedInvocation checked(ParsedInvocation p) {
  // Only kRun outcomes are checked; failures, usage errors and other outcomes pass unchanged.
  if (p.outcome == Outcome::kRun && p.settings.token.find_first_of("\r\n") != std::string::npos) {
    return failure(Error::make("the token holds a line break"));
  }
  return p;
}

ParsedInvocation fromSettingsFile(const Invocation& inv) {
  const std::string path = settingsFilePath(inv.ownPath);
  auto file = readSettingsFile(path);
  if (!file.ok()) return failure(file.err);
  auto& values = file.value;
  ParsedInvocation p;
  Settings& s = p.settings;
  // Called only for names already known to be present, so the line number is the one from the
  // file.
  auto at = [&](const char* name) { return fmt::format("{} line {}", path, values[name].line); };
  if (!values.count("server")) return failure(Error::make(path + ": no server = HOST:PORT line"));
  s.server = values["server"].value;
  Result<HostPort> target = parseServer(s.server);
  if (!target.ok()) return failure(Error::wrap(at("server"), target.err));
  s.target = target.value;
  if (values.count("connect-timeout")) {
    Result<Duration> d = parseTimeout(values["connect-timeout"].value);
    if (!d.ok()) return failure(Error::wrap(at("connect-timeout"), d.err));
    s.connectTimeout = d.value;
  }
  if (values.count("tls")) {
    // yes and no are accepted in any letter case.
    std::string v = toLower(values["tls"].value);
    if (v != "yes" && v != "no") return failure(Error::make(at("tls") + ": want tls = yes or tls = no"));
    s.tls.enabled = v == "yes";
  }
  // Relative paths in the file resolve against the file's folder, not the working directory:
  // "tls-ca = ca.pem" in "/opt/cc/relay.conf" gives "/opt/cc/ca.pem". An absent or empty value
  // stays empty, meaning not given.
  auto filePath = [&](const char* name) {
    std::string v = values.count(name) ? values[name].value : "";
    return v.empty() || isAbsolutePath(v) ? v : folderOf(path) + v;
  };
  s.tls.caFile = filePath("tls-ca");
  s.tls.certFile = filePath("tls-cert");
  s.tls.keyFile = filePath("tls-key");
  if (values.count("tls-pin")) s.tls.pin = values["tls-pin"].value;
  // TLS errors name only the file, not a line, because one rule may involve several lines.
  if (Error err = checkTls(s.tls, true)) return failure(Error::wrap(path, err));
  if (values.count("token") && values.count("token-file")) {
    return failure(Error::make(path + ": give token or token-file, not both"));
  }
  // Order of precedence: token, then token-file, then the environment value, which is used only
  // when the file names neither.
  if (values.count("token")) {
    s.token = values["token"].value;
    if (s.token.empty()) return failure(Error::make(at("token") + ": the token is empty"));
    if (readableByOthers(path)) s.warnings.push_back(warningFor(path));
  } else if (values.count("token-file")) {
    std::string tokenPath = values["token-file"].value;
    if (!isAbsolutePath(tokenPath)) tokenPath = folderOf(path) + tokenPath;
    if (Error err = takeTokenFile(tokenPath, s)) return failure(Error::wrap(at("token-file"), err));
  } else if (inv.envToken) {
    // A value of only white space becomes an empty token, and the relay then sends no AUTH line.
    s.token = std::string(trim(*inv.envToken));
  }
  return p;
}

}  // namespace

// Only the last extension is removed: "/opt/cc/relay.exe" gives "/opt/cc/relay.conf" and "a.b.exe"
// gives "a.b.conf". The dot > 0 test keeps ".hidden" whole, giving ".hidden.conf".
std::string settingsFilePath(const std::string& ownPath) {
  std::string folder = folderOf(ownPath);
  std::string name = ownPath.substr(folder.size());
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return folder + name + ".conf";
}

// Only what firstLineTrimmed returns is used; if that is empty, the file counts as empty whatever
// follows.
Result<std::string> readTokenFile(const std::string& path) {
  Result<std::string> text = readTextFile(path);
  if (!text.ok()) return Error::wrap("cannot read the token file", text.err);
  std::string_view first = firstLineTrimmed(text.value);
  if (first.empty()) return Error::make(fmt::format("the token file {} is empty", path));
  return std::string(first);
}

// The prefix is matched in any letter case, and digits are lowercased, so "SHA256:AB:CD…" and
// "sha256:abcd…" give the same result. Text shorter than 7 characters fails at the prefix test.
Result<std::string> parsePin(std::string_view text) {
  std::string_view t = trim(text);
  std::string hex;
  bool ok = toLower(t.substr(0, 7)) == "sha256:";
  for (std::size_t i = 7; ok && i < t.size(); ++i) {
    char c = t[i];
    // A colon between two pairs of digits.
    if (c == ':' && !hex.empty() && hex.size() % 2 == 0 && t[i - 1] != ':' && i + 1 < t.size()) {
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    hex.push_back(c);
  }
  // 64 hex digits are the 32 bytes of a SHA-256 fingerprint; any other count fails.
  if (!ok || hex.size() != 64) {
    return Error::make(fmt::format(
        "invalid certificate pin {}: want sha256: and the 64 hex digits of the certificate's "
        "SHA-256 fingerprint",
        quote(text)));
  }
  return "sha256:" + hex;
}

// A null defaultPort makes the port required. With one, "gpu-box" becomes gpu-box:53350 when the
// default is "53350", and "[::1]" loses its brackets to become host "::1".
Result<HostPort> parseServer(const std::string& text, const char* defaultPort) {
  std::optional<HostPort> hp = splitHostPort(text);
  if (!hp && defaultPort) {
    // No port: a name, an IPv4 address, or an IPv6 address with or without brackets.
    std::string host = text;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    hp = HostPort{host, defaultPort};
  } else if (hp && hp->port.empty() && defaultPort) {
    hp->port = defaultPort;
  }
  const char* want = defaultPort ? "HOST[:PORT]" : "HOST:PORT";
  // Brackets left in the host, as in "[::1", mean the address was malformed.
  if (!hp || hp->host.empty() || hp->host.find_first_of("[]") != std::string::npos) {
    return Error::make(fmt::format("invalid address {}: want {}", quote(text), want));
  }
  std::int64_t port = 0;
  // The sign checks refuse "+80" and "-1" even where parseWholeNumber would take them. Ports 0 and
  // 65536 fail the range test.
  if (!parseWholeNumber(hp->port, port) || port < 1 || port > 65535 || hp->port[0] == '+' ||
      hp->port[0] == '-') {
    return Error::make(fmt::format("invalid port in {}: want a number from 1 to 65535", quote(text)));
  }
  return *hp;
}

ParsedInvocation parseInvocation(const Invocation& inv) {
  // With no arguments at all the settings file is the only source; flags and the file never mix.
  if (inv.args.empty()) return checked(fromSettingsFile(inv));

  ParsedInvocation p;
  Settings& s = p.settings;
  std::string tokenFile, timeout, scan;
  bool showVersion = false;
  FlagSet fs("corvane-connect");
  fs.stringVar(&tokenFile, "token-file", "",
               "File whose first line is the token (default: the variable CORVANE_TOKEN)");
  fs.stringVar(&timeout, "connect-timeout", "10s", "Give up connecting after this long");
  fs.boolVar(&s.tls.enabled, "tls", false, "Connect with TLS (the bridge's -tls-cert)");
  fs.stringVar(&s.tls.caFile, "tls-ca", "",
               "With -tls: trust only the certificate authority in this PEM file (default: the "
               "system's)");
  fs.stringVar(&s.tls.pin, "tls-pin", "",
               "With -tls: accept exactly the certificate with this fingerprint, sha256:HEX, "
               "instead of checking its authority and name");
  fs.stringVar(&s.tls.certFile, "tls-cert", "",
               "With -tls: present this client certificate (PEM) to a bridge that asks for one");
  fs.stringVar(&s.tls.keyFile, "tls-key", "", "With -tls: the key of -tls-cert (PEM)");
  fs.stringVar(&scan, "scan", "",
               "List the engines of the bridge at HOST[:PORT], its management port (default "
               "port 53350)");
  fs.boolVar(&showVersion, "version", false, "Print the version and exit");
  FlagOutcome parsed = fs.parse(inv.args);
  if (parsed.status == FlagStatus::kHelp) {
    p.outcome = Outcome::kHelp;
    p.text = std::string(kUsageHead) + fs.usage();
    return p;
  }
  if (parsed.status == FlagStatus::kError) return usageError(parsed.message, fs);
  if (showVersion) {
    p.outcome = Outcome::kVersion;
    p.text = fmt::format("corvane-connect {}\n", version());
    return p;
  }
  const auto& rest = fs.remaining();
  s.scan = !scan.empty();
  // -scan takes the address as its own value, so no positional argument may follow it.
  if (s.scan && !rest.empty()) return usageError("-scan takes no HOST:PORT after it", fs);
  if (!s.scan && rest.size() != 1) return usageError("want one HOST:PORT", fs);
  s.server = s.scan ? scan : rest[0];

  // The timeout is always parsed, including the "10s" default.
  Result<Duration> d = parseTimeout(timeout);
  if (!d.ok()) return usageError(d.err.message(), fs);
  s.connectTimeout = d.value;
  // Only a scan gets a default port; the relay address must name its port.
  Result<HostPort> target = parseServer(s.server, s.scan ? kDefaultManagementPort : nullptr);
  if (!target.ok()) return usageError(target.err.message(), fs);
  s.target = target.value;
  // This check comes after the address is parsed, so a bad address is reported first.
  if (s.scan && s.tls.enabled) {
    return usageError("-scan: the management port speaks plain text, leave out -tls", fs);
  }
  if (Error err = checkTls(s.tls, false)) return usageError(err.message(), fs);
  // A scan returns before any token is read: the management port is sent no AUTH line.
  if (s.scan) return p;

  // -token-file overrides the environment. A token file that cannot be read is a failure, not a
  // usage error.
  if (!tokenFile.empty()) {
    if (Error err = takeTokenFile(tokenFile, s)) return failure(err);
  } else if (inv.envToken) {
    s.token = std::string(trim(*inv.envToken));
  }
  return checked(std::move(p));
}

}  // namespace corvane::connect
