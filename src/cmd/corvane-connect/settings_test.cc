/*
 * Tests the parsing of the command line and the settings file, one table of cases per test: each
 * case goes through parseInvocation or a helper, and the test compares the outcome, the resulting
 * settings or a piece of the message. Command-line tests pass a fixed program path and an
 * environment token. Settings-file tests write gpu0.conf into a fresh TempDir and pass no
 * arguments with a program path inside that folder, which makes parseInvocation read that file.
 * Failures are matched by fragments, so the wording around a fragment may change. The permission
 * test uses chmod and POSIX mode bits.
 */
#include "cmd/corvane-connect/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "base/version.h"
#include "testing/harness.h"

namespace corvane::connect {
namespace {

using corvane::testing::TempDir;
using Outcome = ParsedInvocation::Outcome;

// An empty expected host marks a case that must be refused. Without a default port, the port must
// be a number from 1 to 65535, and an IPv6 host needs brackets. With the default "53350",
// "gpu-box:" gets port 53350 and a bare "::1" is taken whole as the host. Empty text fails even
// with a default.
TEST(ConnectSettings, ServerAddressesSplitIntoHostAndNumericPort) {
  struct Case {
    std::string text;
    const char* defaultPort;
    std::string host, port;  // empty host: rejected
  } cases[] = {
      {"gpu-box:5555", nullptr, "gpu-box", "5555"},
      {"127.0.0.1:1", nullptr, "127.0.0.1", "1"},
      {"[::1]:65535", nullptr, "::1", "65535"},
      {"gpu-box", nullptr, "", ""},
      {"gpu-box:", nullptr, "", ""},
      {":5555", nullptr, "", ""},
      {"gpu-box:0", nullptr, "", ""},
      {"gpu-box:65536", nullptr, "", ""},
      {"gpu-box:+55", nullptr, "", ""},
      {"gpu-box:http", nullptr, "", ""},
      {"::1:5555", nullptr, "", ""},
      {"[gpu]-box:5555", nullptr, "", ""},
      {"gpu-box", "53350", "gpu-box", "53350"},
      {"gpu-box:", "53350", "gpu-box", "53350"},
      {"gpu-box:7000", "53350", "gpu-box", "7000"},
      {"::1", "53350", "::1", "53350"},
      {"[::1]", "53350", "::1", "53350"},
      {"[::1]:7000", "53350", "::1", "7000"},
      {"", "53350", "", ""},
  };
  for (const Case& c : cases) {
    Result<HostPort> hp = parseServer(c.text, c.defaultPort);
    // A rejected case is checked only through ok(), and the value is never read.
    if (c.host.empty()) {
      EXPECT_FALSE(hp.ok()) << c.text;
      continue;
    }
    // ASSERT ends the test before hp.value of a failed result would be compared.
    ASSERT_TRUE(hp.ok()) << c.text << ": " << hp.err;
    EXPECT_EQ(hp.value.host, c.host) << c.text;
    EXPECT_EQ(hp.value.port, c.port) << c.text;
  }
}

// Only the last extension is replaced ("./a.b.c" becomes "./a.b.conf"). A dot in a folder name
// does not count, and a name that starts with a dot, like ".hidden", keeps its name and gets
// ".conf" appended.
TEST(ConnectSettings, SettingsFileTakesTheProgramsNameWithoutExtension) {
  struct Case {
    std::string own, conf;
  } cases[] = {
      {"/opt/chess/gpu0", "/opt/chess/gpu0.conf"},
      {"/opt/chess/gpu0.exe", "/opt/chess/gpu0.conf"},
      {"/opt/chess.d/corvane-connect", "/opt/chess.d/corvane-connect.conf"},
      {"/opt/chess/.hidden", "/opt/chess/.hidden.conf"},
      {"gpu0", "gpu0.conf"},
      {"./a.b.c", "./a.b.conf"},
  };
  for (const Case& c : cases) EXPECT_EQ(settingsFilePath(c.own), c.conf) << c.own;
}

// The defaulted members let the non-kRun rows stop after the outcome, since token, scan, port and
// timeout are compared only for kRun. The environment token is trimmed (" s3cret \n" becomes
// "s3cret"). -scan leaves the token empty even when one is set, and falls back to port 53350. A
// token with \n or \r inside is kFailure, not kUsage, because the command line itself was fine.
TEST(ConnectSettings, CommandLineNeverCarriesTheToken) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    Outcome outcome;
    std::string token = "";
    bool scan = false;
    std::string port = "";
    Duration timeout = Duration::zero();
  } cases[] = {
      {{"gpu-box:5555"}, std::nullopt, Outcome::kRun, "", false, "5555", std::chrono::seconds(10)},
      {{"gpu-box:5555"}, " s3cret \n", Outcome::kRun, "s3cret", false, "5555",
       std::chrono::seconds(10)},
      {{"-connect-timeout", "250ms", "gpu-box:5555"}, "t", Outcome::kRun, "t", false, "5555",
       std::chrono::milliseconds(250)},
      {{"-scan", "gpu-box"}, "t", Outcome::kRun, "", true, "53350", std::chrono::seconds(10)},
      {{"-scan=[::1]:7000"}, std::nullopt, Outcome::kRun, "", true, "7000",
       std::chrono::seconds(10)},
      {{"-token", "s3cret", "gpu-box:5555"}, std::nullopt, Outcome::kUsage},
      {{"-h"}, std::nullopt, Outcome::kHelp},
      {{"-version"}, std::nullopt, Outcome::kVersion},
      {{"gpu-box"}, std::nullopt, Outcome::kUsage},
      {{"gpu-box:5555", "other:5555"}, std::nullopt, Outcome::kUsage},
      {{"-scan", "gpu-box", "gpu-box:5555"}, std::nullopt, Outcome::kUsage},
      {{"-connect-timeout", "0", "gpu-box:5555"}, std::nullopt, Outcome::kUsage},
      {{"-connect-timeout", "ten", "gpu-box:5555"}, std::nullopt, Outcome::kUsage},
      {{"-token-file", "/nonexistent/token", "gpu-box:5555"}, std::nullopt, Outcome::kFailure},
      {{"gpu-box:5555"}, "s3cret\nuci", Outcome::kFailure},
      {{"gpu-box:5555"}, "s3cret\rquit", Outcome::kFailure},
  };
  for (const Case& c : cases) {
    // Several rows start with "gpu-box:5555", so the argument count is added to tell them apart.
    // Every row has at least one argument, as front() needs.
    std::string what = c.args.front() + " ... (" + std::to_string(c.args.size()) + ")";
    // Every row has arguments, so the settings file beside this program path does not come into
    // play.
    ParsedInvocation p = parseInvocation({c.args, "/opt/chess/corvane-connect", c.env});
    ASSERT_EQ(p.outcome, c.outcome) << what << ": " << p.text << p.err;
    if (c.outcome == Outcome::kUsage || c.outcome == Outcome::kHelp) {
      EXPECT_NE(p.text.find("Usage: corvane-connect"), std::string::npos) << what;
    }
    if (c.outcome == Outcome::kVersion) {
      // The version line is the program name and version(), and the build must have set a real
      // version.
      EXPECT_EQ(p.text, fmt::format("corvane-connect {}\n", version()));
      EXPECT_NE(version(), "unknown");
    }
    // Only a kRun outcome carries settings worth comparing.
    if (c.outcome != Outcome::kRun) continue;
    EXPECT_EQ(p.settings.token, c.token) << what;
    EXPECT_EQ(p.settings.scan, c.scan) << what;
    EXPECT_EQ(p.settings.target.port, c.port) << what;
    EXPECT_EQ(p.settings.connectTimeout, c.timeout) << what;
  }
}

// An empty conf means no file is written, which yields "no server given and no settings file".
// Comment lines, blank lines, CRLF line ends and spaces around "=" are all accepted, and a "#"
// inside a value stays part of it ("a b#c"). A token in the file or a token file beats the
// environment. Only the token file's first line counts, trimmed. Errors name the file and the line
// number.
TEST(ConnectSettings, SettingsFileBesideTheProgram) {
  struct Case {
    std::string conf;  // empty: no file
    std::optional<std::string> env;
    std::string server, token, error = "";  // error: a piece of the failure's message
    Duration timeout = std::chrono::seconds(10);
  } cases[] = {
      {"server = gpu-box:5555\n", std::nullopt, "gpu-box:5555", ""},
      {"\xEF\xBB\xBF# GPU 0\r\n\r\n  server=gpu-box:5555 \r\ntoken = a b#c\r\n", "env",
       "gpu-box:5555", "a b#c"},
      {"server = gpu-box:5555\n", "from-env", "gpu-box:5555", "from-env"},
      {"server = gpu-box:5555\ntoken-file = token.txt\n", "from-env", "gpu-box:5555",
       "from-file"},
      {"server = [::1]:5555\nconnect-timeout = 2s\n", std::nullopt, "[::1]:5555", "", "",
       std::chrono::seconds(2)},
      {"", std::nullopt, "", "", "no server given and no settings file"},
      {"token = x\n", std::nullopt, "", "", "no server = HOST:PORT line"},
      {"server = gpu-box\n", std::nullopt, "", "", "gpu0.conf line 1: invalid address"},
      {"server = a:1\nserver = b:2\n", std::nullopt, "", "", "line 2: server is set twice"},
      {"server = a:1\n\npassword = x\n", std::nullopt, "", "", "line 3: unknown setting"},
      {"server a:1\n", std::nullopt, "", "", "line 1: want NAME = VALUE"},
      {"server = a:1\ntoken = x\ntoken-file = token.txt\n", std::nullopt, "", "", "not both"},
      {"server = a:1\ntoken =\n", std::nullopt, "", "", "line 2: the token is empty"},
      {"server = a:1\ntoken-file = empty.txt\n", std::nullopt, "", "",
       "line 2: the token file"},
      {"server = a:1\ntoken-file = missing.txt\n", std::nullopt, "", "",
       "line 2: cannot read the token file: open "},
      {"server = a:1\nconnect-timeout = -1s\n", std::nullopt, "", "", "invalid connect timeout"},
      {"server = a:1\n", "s3cret\nuci", "", "", "the token holds a line break"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A fresh folder for each case keeps one case's files out of the next. token.txt and empty.txt
    // always exist, and missing.txt never does.
    if (!c.conf.empty()) dir.write("gpu0.conf", c.conf);
    dir.write("token.txt", " from-file \nsecond line\n");
    dir.write("empty.txt", "\n  \n");
    // Arguments are empty and the program is gpu0.exe, so gpu0.conf in the same folder is read.
    ParsedInvocation p = parseInvocation({{}, dir.file("gpu0.exe"), c.env});
    if (!c.error.empty()) {
      ASSERT_EQ(p.outcome, Outcome::kFailure) << c.conf;
      EXPECT_NE(p.err.message().find(c.error), std::string::npos) << p.err;
      continue;
    }
    ASSERT_EQ(p.outcome, Outcome::kRun) << c.conf << p.err;
    EXPECT_EQ(p.settings.server, c.server);
    EXPECT_EQ(p.settings.token, c.token) << c.conf;
    EXPECT_EQ(p.settings.connectTimeout, c.timeout) << c.conf;
    // A settings file gives no way to turn on scan.
    EXPECT_FALSE(p.settings.scan);
  }
}

// Only the file that actually holds the token is checked. A 0644 token.txt is ignored when the
// token sits in gpu0.conf. Group read (0640) and other read (0604) each cause a warning. With no
// token anywhere, even 0644 files give none.
TEST(ConnectSettings, WarnsWhenAFileHoldingTheTokenIsOpenToOthers) {
  struct Case {
    std::string conf;
    mode_t confMode, tokenMode;
    std::string warnedFile;  // empty: no warning
  } cases[] = {
      {"server = a:1\ntoken = s3cr3t-t0k\n", 0600, 0644, ""},
      {"server = a:1\ntoken = s3cr3t-t0k\n", 0640, 0600, "gpu0.conf"},
      {"server = a:1\ntoken = s3cr3t-t0k\n", 0604, 0600, "gpu0.conf"},
      {"server = a:1\ntoken-file = token.txt\n", 0644, 0600, ""},
      {"server = a:1\ntoken-file = token.txt\n", 0600, 0644, "token.txt"},
      {"server = a:1\n", 0644, 0644, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("gpu0.conf", c.conf);
    dir.write("token.txt", "t0k-in-file\n");
    // The modes are set after writing so that each file has exactly the case's mode, whatever the
    // process umask.
    ASSERT_EQ(::chmod(dir.file("gpu0.conf").c_str(), c.confMode), 0);
    ASSERT_EQ(::chmod(dir.file("token.txt").c_str(), c.tokenMode), 0);
    ParsedInvocation p = parseInvocation({{}, dir.file("gpu0"), std::nullopt});
    ASSERT_EQ(p.outcome, Outcome::kRun) << p.err;
    if (c.warnedFile.empty()) {
      // The streamed front() is evaluated only when the expectation fails, that is, when a warning
      // exists to show.
      EXPECT_TRUE(p.settings.warnings.empty()) << c.conf << p.settings.warnings.front();
      continue;
    }
    ASSERT_EQ(p.settings.warnings.size(), 1u) << c.conf;
    // The warning must name the file by the full path dir.file gives, followed by "holds the
    // token".
    EXPECT_NE(p.settings.warnings[0].find(dir.file(c.warnedFile) + " holds the token"),
              std::string::npos)
        << p.settings.warnings[0];
    // The warning names the file, never the secret in it.
    EXPECT_EQ(p.settings.warnings[0].find(p.settings.token), std::string::npos);
  }
  // A token file named on the command line is checked the same way.
  TempDir dir;
  // A world-readable token file, named on the command line this time.
  dir.write("token.txt", "y\n");
  ASSERT_EQ(::chmod(dir.file("token.txt").c_str(), 0644), 0);
  // A bare program name with no environment token ({} is nullopt), so the token can come only from
  // the file, and exactly one warning is expected.
  ParsedInvocation p =
      parseInvocation({{"-token-file", dir.file("token.txt"), "a:1"}, "corvane-connect", {}});
  ASSERT_EQ(p.outcome, Outcome::kRun);
  EXPECT_EQ(p.settings.token, "y");
  ASSERT_EQ(p.settings.warnings.size(), 1u);
}

// Builds the expected TLS settings for a table row. The parameters follow the field order, and
// empty means unset.
TlsSettings tlsOf(bool on, std::string ca = "", std::string pin = "", std::string cert = "",
                  std::string key = "") {
  TlsSettings t;
  t.enabled = on;
  t.caFile = std::move(ca);
  t.pin = std::move(pin);
  t.certFile = std::move(cert);
  t.keyFile = std::move(key);
  return t;
}

// From the command line, every TLS mistake is kUsage, and the message names the offending option.
// A TLS option given without -tls, -tls-ca together with -tls-pin, and -tls-cert without -tls-key
// (or the reverse) are all refused. "SHA256:" followed by upper-case digits is normalized to the
// lower-case pin. -tls together with -scan is refused because the management port is plain text.
TEST(ConnectSettings, TlsOptionsOnTheCommandLine) {
  const std::string pin = "sha256:" + std::string(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a piece of the usage message; empty: accepted
    TlsSettings tls = tlsOf(false);
  } cases[] = {
      {{"gpu-box:5555"}, "", tlsOf(false)},
      {{"-tls", "gpu-box:5555"}, "", tlsOf(true)},
      {{"-tls", "-tls-ca", "/etc/ca.pem", "gpu-box:5555"}, "", tlsOf(true, "/etc/ca.pem")},
      {{"-tls", "-tls-pin", pin, "gpu-box:5555"}, "", tlsOf(true, "", pin)},
      {{"-tls", "-tls-pin", "SHA256:" + std::string(64, 'A'), "gpu-box:5555"}, "", tlsOf(true, "", pin)},
      {{"-tls", "-tls-cert", "c.pem", "-tls-key", "k.pem", "gpu-box:5555"}, "",
       tlsOf(true, "", "", "c.pem", "k.pem")},
      {{"-tls-pin", pin, "gpu-box:5555"}, "-tls-pin needs -tls"},
      {{"-tls-ca", "/etc/ca.pem", "gpu-box:5555"}, "-tls-ca needs -tls"},
      {{"-tls-cert", "c.pem", "-tls-key", "k.pem", "gpu-box:5555"}, "-tls-cert needs -tls"},
      {{"-tls", "-tls-ca", "ca.pem", "-tls-pin", pin, "gpu-box:5555"},
       "give -tls-ca or -tls-pin, not both"},
      {{"-tls", "-tls-cert", "c.pem", "gpu-box:5555"}, "-tls-cert and -tls-key go together"},
      {{"-tls", "-tls-key", "k.pem", "gpu-box:5555"}, "-tls-cert and -tls-key go together"},
      {{"-tls", "-tls-pin", "sha256:abc", "gpu-box:5555"}, "invalid certificate pin"},
      {{"-tls", "-tls-pin", std::string(64, 'a'), "gpu-box:5555"}, "invalid certificate pin"},
      {{"-tls", "-tls-pin", "sha1:" + std::string(40, 'a'), "gpu-box:5555"},
       "invalid certificate pin"},
      {{"-tls", "-scan", "gpu-box"}, "the management port speaks plain text"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    // The environment token "t" gives every row a token, so no row fails for lack of one.
    ParsedInvocation p = parseInvocation({c.args, "/opt/chess/corvane-connect", "t"});
    if (!c.error.empty()) {
      ASSERT_EQ(p.outcome, Outcome::kUsage) << what;
      EXPECT_NE(p.text.find(c.error), std::string::npos) << what << ": " << p.text;
      continue;
    }
    ASSERT_EQ(p.outcome, Outcome::kRun) << what << ": " << p.text;
    EXPECT_EQ(p.settings.tls.enabled, c.tls.enabled) << what;
    EXPECT_EQ(p.settings.tls.caFile, c.tls.caFile) << what;
    EXPECT_EQ(p.settings.tls.pin, c.tls.pin) << what;
    EXPECT_EQ(p.settings.tls.certFile, c.tls.certFile) << what;
    EXPECT_EQ(p.settings.tls.keyFile, c.tls.keyFile) << what;
  }
}

TEST(ConnectSettings, PinsAsOpensslPrintsThemAreAccepted) {
  // The 64 digits mix numbers and letters, so that normalizing the case is actually exercised.
  const std::string hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // The loop builds "0F:1E:...": each pair upper-cased, with a colon before every pair but the
  // first.
  std::string colons;  // 0F:1E:2D:... as `openssl x509 -fingerprint -sha256` prints it
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::string pair = hex.substr(i, 2);
    for (char& ch : pair) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    colons += (i ? ":" : "") + pair;
  }
  // Accepted forms are plain digits, colon-separated pairs, and either with surrounding spaces or
  // a mixed-case prefix. Refused forms are 62 or 66 digits, a non-hex 'g', a colon right after the
  // prefix, a trailing colon, a colon splitting a pair ("0:f"), a missing "sha256:" prefix, and
  // empty text.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"sha256:" + hex, true},
      {"sha256:" + colons, true},
      {" Sha256:" + hex + " ", true},
      {"sha256:" + hex.substr(2), false},
      {"sha256:" + hex + "00", false},
      {"sha256:" + hex.substr(1) + "g", false},
      {"sha256::" + colons, false},
      {"sha256:" + colons + ":", false},
      {"sha256:0:f" + colons.substr(2), false},
      {hex, false},
      {"", false},
  };
  for (const Case& c : cases) {
    Result<std::string> pin = parsePin(c.text);
    EXPECT_EQ(pin.ok(), c.ok) << c.text;
    if (c.ok) {
      // Every accepted form normalizes to the same "sha256:" plus lower-case hex.
      EXPECT_EQ(pin.value, "sha256:" + hex) << c.text;
    }
  }
}

TEST(ConnectSettings, TlsInTheSettingsFile) {
  const std::string pin = "sha256:" + std::string(64, '7');
  struct Case {
    std::string conf;
    std::string error;  // a piece of the failure's message; empty: accepted
    TlsSettings tls = tlsOf(false);  // relative paths: within the settings file's folder
  } cases[] = {
      {"tls = yes\n", "", tlsOf(true)},
      {"tls = YES\r\n", "", tlsOf(true)},
      {"tls = no\n", "", tlsOf(false)},
      {"tls = yes\ntls-ca = ca.pem\n", "", tlsOf(true, "ca.pem")},
      {"tls = yes\ntls-ca = /etc/ssl/own-ca.pem\n", "", tlsOf(true, "/etc/ssl/own-ca.pem")},
      {"tls = yes\ntls-pin = " + pin + "\n", "", tlsOf(true, "", pin)},
      {"tls = yes\ntls-cert = keys/c.pem\ntls-key = keys/c.key\n", "",
       tlsOf(true, "", "", "keys/c.pem", "keys/c.key")},
      {"tls = on\n", "line 2: want tls = yes or tls = no"},
      {"tls-pin = " + pin + "\n", "tls-pin needs tls = yes"},
      {"tls = no\ntls-ca = ca.pem\n", "tls-ca needs tls = yes"},
      {"tls = yes\ntls-ca = ca.pem\ntls-pin = " + pin + "\n", "give tls-ca or tls-pin, not both"},
      {"tls = yes\ntls-key = c.key\n", "tls-cert and tls-key go together"},
      {"tls = yes\ntls-pin = 12:34\n", "invalid certificate pin"},
      {"tls = yes\ntls = yes\n", "line 3: tls is set twice"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("gpu0.conf", "server = gpu-box:5555\n" + c.conf);
    ParsedInvocation p = parseInvocation({{}, dir.file("gpu0.exe"), std::nullopt});
    if (!c.error.empty()) {
      ASSERT_EQ(p.outcome, Outcome::kFailure) << c.conf;
      EXPECT_NE(p.err.message().find(c.error), std::string::npos) << c.conf << ": " << p.err;
      continue;
    }
    ASSERT_EQ(p.outcome, Outcome::kRun) << c.conf << p.err;
    // Relative expected paths are resolved inside the temporary folder, while absolute and empty
    // ones stay as they are, following the rule that relative paths start from the settings file's
    // folder.
    auto inDir = [&](const std::string& f) {
      return f.empty() || f[0] == '/' ? f : dir.file(f);
    };
    EXPECT_EQ(p.settings.tls.enabled, c.tls.enabled) << c.conf;
    EXPECT_EQ(p.settings.tls.caFile, inDir(c.tls.caFile)) << c.conf;
    EXPECT_EQ(p.settings.tls.pin, c.tls.pin) << c.conf;
    EXPECT_EQ(p.settings.tls.certFile, inDir(c.tls.certFile)) << c.conf;
    EXPECT_EQ(p.settings.tls.keyFile, inDir(c.tls.keyFile)) << c.conf;
  }
}

}  // namespace
}  // namespace corvane::connect
