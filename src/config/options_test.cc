/*
 * Tests of the option reading that drive parseFlagsFrom through `run`, with a map standing in for
 * the environment, so no process variable is read and no exit happens. Most tests hold a table of
 * cases and check the ParseOutcome fields: the exit status, the texts for standard output and
 * standard error, the fatal message and the Config fields. LogCapture collects log lines where a
 * test checks warnings. Several tests pin the order in which finishConfig works: the shutdown
 * wait, then the two idle timeouts, the ready timeout, the hold limit, the TLS files and last the
 * token.
 */
#include "config/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/version.h"
#include "testing/command_lines.h"
#include "testing/harness.h"
#include "base/text.h"

namespace corvane {
namespace {

using testing::LogCapture;

using Env = std::map<std::string, std::string>;

// Puts "corvane" in front as args[0], because parseFlagsFrom takes the first word as the program
// name and parses only what follows it; that name is also what the usage header shows ("Usage of
// corvane:"). A key missing from the map reads as an unset variable. A key mapped to a blank text
// is a set variable, which envValue then treats as unset.
ParseOutcome run(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "corvane");
  return parseFlagsFrom(args, [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// With no options and no variables, every fallback in readEnvDefaults and every flag default
// reaches the Config. The idle-exit text "0" gives a zero wait, and the engine-idle text "1h"
// gives one hour. A blank LC0_SHUTDOWN_TIMEOUT gives 3s without logging, so the log must stay
// empty.
TEST(Options, DefaultsWithoutOptionsOrEnvironment) {
  LogCapture log;
  ParseOutcome out = run({});
  // ASSERT, not EXPECT: once the outcome asks for an exit, the config fields below carry no
  // meaning.
  ASSERT_FALSE(out.exitStatus.has_value());
  EXPECT_EQ(out.stderrText, "");
  const Config& c = out.config;
  EXPECT_EQ(c.listen, "127.0.0.1:5555");
  EXPECT_EQ(c.profiles, "");
  EXPECT_EQ(c.mgmtListen, "127.0.0.1:53350");
  EXPECT_EQ(c.mgmtAdvertiseHost, "");
  EXPECT_FALSE(c.rewriteIDName);
  EXPECT_EQ(c.idNameSeparator, "##");
  EXPECT_EQ(c.engineName, "ra0-veved");
  EXPECT_EQ(c.lc0Path, "/usr/local/bin/lc0");
  EXPECT_EQ(c.weights, "/data/weights.pb.gz");
  EXPECT_EQ(c.backend, "cudnn-fp16");
  EXPECT_EQ(c.backendOpts, "");
  EXPECT_EQ(c.threads, 2);
  EXPECT_EQ(c.nncache, 200000);
  EXPECT_EQ(c.minibatchSize, 0);
  EXPECT_EQ(c.maxPrefetch, 32);
  EXPECT_EQ(c.authTokenEnv, "UCI_AUTH_TOKEN");
  EXPECT_EQ(c.authToken, "");
  EXPECT_EQ(c.authTokenFile, "");
  EXPECT_EQ(formatDuration(c.readyWait), "30s");
  EXPECT_EQ(formatDuration(c.shutdownWait), "3s");
  EXPECT_EQ(c.idleExitWait.count(), 0);
  EXPECT_EQ(formatDuration(c.engineIdleWait), "1h0m0s");
  EXPECT_EQ(c.metricsListen, "");
  EXPECT_EQ(c.tlsCert, "");
  EXPECT_EQ(c.tlsKey, "");
  EXPECT_EQ(c.tlsClientCa, "");
  EXPECT_TRUE(log.lines().empty());
}

// Variables are trimmed by envValue, but option texts are kept as given. Only some fields are
// blanked afterwards: finishConfig clears a blank users file or engine options file and puts "##"
// back for a blank separator. checkTlsFiles clears blank TLS paths.
TEST(Options, TextSettingsTakeEnvironmentThenOptions) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    // A pointer to member lets one table check many different string fields of Config.
    std::string Config::*field;
    std::string want;
  };
  // Examples: "-mgmt-listen" followed by "  " keeps the two spaces, since nothing trims that
  // field. The separator option " | " stays " | ", but the same text in UCI_ID_NAME_SEPARATOR
  // becomes "|". "-listen -x" shows that a value starting with a dash is still taken as the value.
  // "-auth-token-env=" names no variable, so no token is read.
  const Case cases[] = {
      {{}, {{"UCI_MGMT_LISTEN", "   "}}, &Config::mgmtListen, "127.0.0.1:53350"},
      {{}, {{"UCI_MGMT_LISTEN", " 0.0.0.0:1 "}}, &Config::mgmtListen, "0.0.0.0:1"},
      {{"-mgmt-listen="}, {}, &Config::mgmtListen, ""},
      {{"-mgmt-listen", "  "}, {{"UCI_MGMT_LISTEN", "x:1"}}, &Config::mgmtListen, "  "},
      {{}, {{"CORVANE_METRICS_LISTEN", " 127.0.0.1:9750 "}}, &Config::metricsListen,
       "127.0.0.1:9750"},
      {{}, {{"CORVANE_METRICS_LISTEN", "  "}}, &Config::metricsListen, ""},
      {{"-metrics-listen=[::1]:9"}, {{"CORVANE_METRICS_LISTEN", "x:1"}}, &Config::metricsListen,
       "[::1]:9"},
      {{"-metrics-listen="}, {{"CORVANE_METRICS_LISTEN", "x:1"}}, &Config::metricsListen, ""},
      {{},
       {{"MGMT_ADVERTISE_HOST", " "}, {"TS_HOSTNAME", " box.ts.net "}},
       &Config::mgmtAdvertiseHost,
       "box.ts.net"},
      {{},
       {{"MGMT_ADVERTISE_HOST", "adv"}, {"TS_HOSTNAME", "ts"}},
       &Config::mgmtAdvertiseHost,
       "adv"},
      {{"--mgmt-advertise-host=opt"},
       {{"MGMT_ADVERTISE_HOST", "adv"}, {"TS_HOSTNAME", "ts"}},
       &Config::mgmtAdvertiseHost,
       "opt"},
      {{}, {{"UCI_ENGINE_PROFILES", " /etc/p.conf "}}, &Config::profiles, "/etc/p.conf"},
      {{"-profiles", " p "}, {{"UCI_ENGINE_PROFILES", "/etc/p.conf"}}, &Config::profiles, " p "},
      {{}, {{"UCI_ENGINE_NAME", " maia "}}, &Config::engineName, "maia"},
      {{"-engine-name=x"}, {{"UCI_ENGINE_NAME", "maia"}}, &Config::engineName, "x"},
      {{"-id-name-separator="}, {}, &Config::idNameSeparator, "##"},
      {{"-id-name-separator", " \t "}, {}, &Config::idNameSeparator, "##"},
      {{"-id-name-separator= | "}, {}, &Config::idNameSeparator, " | "},
      {{}, {{"UCI_ID_NAME_SEPARATOR", " | "}}, &Config::idNameSeparator, "|"},
      {{}, {{"UCI_ID_NAME_SEPARATOR", "   "}}, &Config::idNameSeparator, "##"},
      {{"-listen", "-x"}, {}, &Config::listen, "-x"},
      {{}, {{"CORVANE_ENGINE_OPTIONS", " /etc/corvane/engines.toml "}},
       &Config::engineOptionsFile, "/etc/corvane/engines.toml"},
      {{"-engine-options", "e.toml"}, {{"CORVANE_ENGINE_OPTIONS", "/etc/x.toml"}},
       &Config::engineOptionsFile, "e.toml"},
      {{"-engine-options", " "}, {{"CORVANE_ENGINE_OPTIONS", "/etc/x.toml"}},
       &Config::engineOptionsFile, ""},
      // The token comes from the variable the options name, trimmed.
      {{}, {{"UCI_AUTH_TOKEN", " \ts3cret-T0ken \r"}}, &Config::authToken, "s3cret-T0ken"},
      {{"-auth-token-env", "TOK"},
       {{"TOK", " mine "}, {"UCI_AUTH_TOKEN", "other"}},
       &Config::authToken,
       "mine"},
      {{"-auth-token-env="}, {{"UCI_AUTH_TOKEN", "other"}}, &Config::authToken, ""},
      {{}, {{"UCI_AUTH_TOKEN", " \t "}}, &Config::authToken, ""},
      {{}, {{"CORVANE_USERS", " /etc/corvane/users "}}, &Config::usersFile, "/etc/corvane/users"},
      {{"-users", "u"}, {{"CORVANE_USERS", "/etc/corvane/users"}}, &Config::usersFile, "u"},
      {{"-users", " \t"}, {{"CORVANE_USERS", "/etc/corvane/users"}}, &Config::usersFile, ""},
      {{"-lc0=/opt/lc0", "-weights=", "-backend", "cuda", "-backend-opts", "gpu=0",
        "-auth-token-env", "TOK"},
       {},
       &Config::lc0Path,
       "/opt/lc0"},
  };
  // The case's arguments label each failure, because the case tables hold no names.
  for (const auto& c : cases) {
    ParseOutcome out = run(c.args, c.env);
    ASSERT_FALSE(out.exitStatus.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.config.*c.field, c.want) << ::testing::PrintToString(c.args);
  }
  // Runs the last case again, this time with no environment, to check the other fields it sets.
  // "-weights=" gives an empty weights path rather than the default, and "-auth-token-env TOK"
  // with TOK unset leaves the token empty without an error.
  ParseOutcome out = run(cases[std::size(cases) - 1].args);
  EXPECT_EQ(out.config.weights, "");
  EXPECT_EQ(out.config.backend, "cuda");
  EXPECT_EQ(out.config.backendOpts, "gpu=0");
  EXPECT_EQ(out.config.authTokenEnv, "TOK");
}

// Each of the boolean options is run through every case. The variable is set only for the option
// under test, so each case also checks that the other booleans stay false.
TEST(Options, BooleanOptionsTakeBooleanWordsAndTheOption) {
  struct Option {
    const char* flag;
    const char* variable;
    bool Config::*field;
  };
  const Option options[] = {
      {"rewrite-id-name", "UCI_REWRITE_ID_NAME", &Config::rewriteIDName},
      {"reset-options", "UCI_RESET_OPTIONS", &Config::resetOptions},
      {"preload", "UCI_PRELOAD", &Config::preload},
      {"pools", "CORVANE_POOLS", &Config::pools},
      {"queue-info", "CORVANE_QUEUE_INFO", &Config::queueInfo},
      {"check-positions", "CORVANE_CHECK_POSITIONS", &Config::checkPositions},
  };
  struct Case {
    std::vector<std::string> args;  // "-X" stands for the option's flag
    std::optional<std::string> env;
    bool want;
  };
  // "enabled" is no boolean word, so parseBoolEnv returns its fallback, false. "-X=false" beats a
  // variable of "1", and a bare "-X" beats "off". "--X=T" is read by the flag parser, not by
  // parseBoolEnv, which is why it is accepted here although parseBoolEnv rejects "t" (see
  // ParseBoolEnvReadsWordsCaseBlind).
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{}, " Yes ", true},
      {{}, "enabled", false},
      {{}, "ON", true},
      {{"-X=false"}, "1", false},
      {{"-X"}, "off", true},
      {{"--X=T"}, std::nullopt, true},
  };
  for (const Option& o : options) {
    for (const auto& c : cases) {
      Env env;
      if (c.env) env[o.variable] = *c.env;
      std::vector<std::string> args;
      // Swaps the placeholder X for the option name, for example "--X=T" becomes "--pools=T".
      // Every argument in the table contains an X, so find never returns npos here.
      for (std::string a : c.args) args.push_back(a.replace(a.find('X'), 1, o.flag));
      ParseOutcome out = run(args, env);
      ASSERT_FALSE(out.exitStatus.has_value());
      EXPECT_EQ(out.config.*o.field, c.want)
          << ::testing::PrintToString(args) << " env " << c.env.value_or("<unset>");
      // Each variable sets its own option only.
      for (const Option& other : options) {
        // Catches an option or variable wired to the wrong field: only the option under test may
        // come out true.
        if (&other != &o) {
          EXPECT_FALSE(out.config.*other.field) << other.flag;
        }
      }
    }
  }
}

// A word that is no option would end option reading and drop every option behind it (a
// token file among them): the command line is unusable instead.
TEST(Options, ArgumentsLeftOverAreAnUnusableCommandLine) {
  // A boolean option takes no separate value word. So "-rewrite-id-name false" leaves "false"
  // over, and option reading stops there. The "-threads=zz" behind it is never parsed: the outcome
  // is the stray-word message, not a bad-integer error. After "--", "-token-file" is a plain word
  // too.
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const Case cases[] = {
      {{"-rewrite-id-name", "false", "-engine-name", "x", "-threads=zz"}, "false"},
      {{"-profiles", "p.conf", "-pools", "yes", "-token-file", "/etc/corvane/token"}, "yes"},
      {{"stray"}, "stray"},
      {{"-listen", "127.0.0.1:1", "--", "-token-file", "t"}, "-token-file"},
  };
  for (const Case& c : cases) {
    ParseOutcome out = run(c.args);
    ASSERT_TRUE(out.exitStatus.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*out.exitStatus, 2);
    // The stray word is quoted and followed by a newline, and the full usage text comes right
    // after it.
    EXPECT_TRUE(out.stderrText.starts_with("unexpected argument \"" + c.word + "\"\nUsage of "))
        << out.stderrText.substr(0, 80);
  }
  // A lone "--" at the end leaves nothing over.
  ParseOutcome fine = run({"-engine-name", "x", "--"});
  EXPECT_FALSE(fine.exitStatus.has_value());
  EXPECT_EQ(fine.config.engineName, "x");
}

// The flag parser reads a leading 0 as octal (010 is 8), 0x as hex, 0b as binary, and allows
// underscores. No range check applies here, so -1 reaches minibatchSize unchanged.
TEST(Options, IntegerOptionsTakeBasePrefixes) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t Config::*field;
    std::int64_t want;
  };
  const Case cases[] = {
      {{"-threads=010"}, &Config::threads, 8},
      {{"-threads", "0x10"}, &Config::threads, 16},
      {{"--nncache=1_000"}, &Config::nncache, 1000},
      {{"-minibatch-size", "-1"}, &Config::minibatchSize, -1},
      {{"-max-prefetch=0b11"}, &Config::maxPrefetch, 3},
  };
  for (const auto& c : cases) {
    ParseOutcome out = run(c.args);
    ASSERT_FALSE(out.exitStatus.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.config.*c.field, c.want) << ::testing::PrintToString(c.args);
  }
}

// The help request wins even though "-x" after it is no option. Parsing ends at the help word, and
// -threads=3 before it causes no error.
TEST(Options, HelpRequestsPrintUsageAndExitZero) {
  for (const char* arg : {"-h", "--h", "-help", "--help"}) {
    ParseOutcome out = run({"-threads=3", arg, "-x"});
    ASSERT_EQ(out.exitStatus, 0) << arg;
    EXPECT_EQ(out.stderrText.rfind("Usage of corvane:\n", 0), 0u) << arg;
    EXPECT_TRUE(out.stderrText.ends_with("\nThe full documentation: man corvane\n")) << arg;
  }
}

// The usage is printed before finishConfig runs, and the variables show as the defaults.
// UCI_ENGINE_NAME " maia " shows as "maia", and a boolean variable of "yes" shows "(default
// true)". Options whose default is empty, false or 0 print no "(default ...)" part, for example
// -profiles, -preload and -minibatch-size.
TEST(Options, UsageShowsEveryOptionWithItsHelpAndEnvironmentDefault) {
  ParseOutcome out = run({"-help"}, {{"UCI_ENGINE_NAME", " maia "},
                                     {"UCI_AUTH_TOKEN_FILE", "/etc/corvane/token"},
                                     {"UCI_READY_TIMEOUT", "2m"},
                                     {"UCI_IDLE_EXIT_TIMEOUT", "15m"},
                                     {"UCI_REWRITE_ID_NAME", "yes"},
                                     {"UCI_RESET_OPTIONS", "on"},
                                     {"CORVANE_POOLS", "yes"},
                                     {"CORVANE_MAX_HOLD", "2h"},
                                     {"CORVANE_ENGINE_OPTIONS", "/etc/corvane/engines.toml"},
                                     {"CORVANE_CHECK_POSITIONS", "1"}});
  const std::string& u = out.stderrText;
  // Each expected entry is two spaces, the name, the type word for options that are not booleans,
  // a newline, four spaces and a tab, then the help text.
  const std::string want[] = {
      "  -listen string\n    \tDefault TCP listen address (host:port) for single-engine mode "
      "(default \"127.0.0.1:5555\")\n",
      "  -profiles string\n    \tPath to engine_profiles.conf-style engine profile file\n",
      "  -mgmt-listen string\n    \tManagement listen address for legacy-compatible "
      "scan/query; empty disables (default \"127.0.0.1:53350\")\n",
      "  -mgmt-advertise-host string\n    \tHost/IP announced in management scan responses\n",
      "  -rewrite-id-name\n    \tRewrite engine 'id name' responses to legacy-style identity "
      "(default true)\n",
      "  -reset-options\n    \tPut back the engine options a client set when its session ends "
      "(default true)\n",
      "  -preload\n    \tStart and warm up every engine at start-up and after a crash\n",
      "  -id-name-separator string\n    \tSeparator used when rewriting 'id name' (default "
      "\"##\")\n",
      "  -engine-name string\n    \tDefault engine name in single-engine mode (default "
      "\"maia\")\n",
      "  -lc0 string\n    \tDefault path to lc0 binary (default \"/usr/local/bin/lc0\")\n",
      "  -weights string\n    \tDefault path to weights file, empty or <autodiscover> enables "
      "lookup (default \"/data/weights.pb.gz\")\n",
      "  -backend string\n    \tDefault lc0 backend (e.g. cudnn, cudnn-fp16, demux) (default "
      "\"cudnn-fp16\")\n",
      "  -backend-opts string\n    \tDefault lc0 backend options\n",
      "  -threads int\n    \tDefault lc0 threads (default 2)\n",
      "  -nncache int\n    \tDefault lc0 nncache size (default 200000)\n",
      "  -minibatch-size int\n    \tDefault lc0 minibatch size (0 lets lc0 choose)\n",
      "  -max-prefetch int\n    \tDefault lc0 max prefetch (default 32)\n",
      "  -auth-token-env string\n    \tEnv var containing optional auth token (default "
      "\"UCI_AUTH_TOKEN\")\n",
      "  -token-file string\n    \tFile whose first line is the session token (instead of the "
      "variable of -auth-token-env); missing or empty ends the start-up (default "
      "\"/etc/corvane/token\")\n",
      "  -ready-timeout string\n    \tHow long an engine may take to answer isready (e.g. 90s "
      "for a network that loads slowly) (default \"2m\")\n",
      "  -version\n    \tPrint the version and exit\n",
      "  -idle-exit-timeout string\n    \tExit bridge when no active sessions for this duration "
      "(e.g. 15m, 1h, or seconds). 0 disables (default \"15m\")\n",
      "  -engine-idle-timeout string\n    \tStop persistent lc0 process after no engine input "
      "for this duration while idle; 0 disables (default \"1h\")\n",
      "  -metrics-listen string\n    \tPrometheus metrics listen address (e.g. 127.0.0.1:9750) "
      "serving GET /metrics; empty disables\n",
      "  -tls-cert string\n    \tTLS certificate chain (PEM) for every engine port; needs "
      "-tls-key\n",
      "  -tls-key string\n    \tTLS private key (PEM) of -tls-cert\n",
      "  -tls-client-ca string\n    \tAdmit only TLS clients with a certificate signed by this "
      "CA (PEM)\n",
      "  -users string\n    \tUsers file: one user a line, NAME sha256:HEX [ENGINE,ENGINE...]; "
      "re-read on SIGHUP\n",
      "  -hash-token\n    \tRead a token on standard input, print its sha256:HEX for the users "
      "file, exit\n",
      "  -pools\n    \tProfile lines that share a port form a pool: a client gets the first free "
      "engine (default true)\n",
      "  -queue-info\n    \tTell a client waiting for a busy engine how many clients are ahead of "
      "it\n",
      "  -max-hold string\n    \tEnd a session that has held its engine this long while another "
      "client waits (e.g. 2h); 0 disables (default \"2h\")\n",
      "  -engine-options string\n    \tEngine options file (TOML): options set, locked and "
      "bounded per engine; re-read on SIGHUP (default \"/etc/corvane/engines.toml\")\n",
      "  -check-positions\n    \tRefuse a client's 'position fen' whose FEN is no well-formed "
      "chess position (default true)\n",
  };
  for (const auto& w : want) EXPECT_NE(u.find(w), std::string::npos) << w;
  // Each option line holds exactly one tab, so the tab count equals the number of options in the
  // usage. An option added to defineFlags needs an entry in `want`, or this count fails.
  EXPECT_EQ(std::count(u.begin(), u.end(), '\t'), static_cast<long>(std::size(want)));
}

// The TLS files come from their options or variables (trimmed, blank is unset) and go
// together: a certificate with its key, a client authority only with both.
TEST(Options, TlsFilesComeInPairsOrEndTheProcess) {
  // An empty `fatal` marks a case that must be accepted; the three paths are then checked after
  // blank values have been cleared.
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string cert, key, clientCa;  // when accepted
    std::string fatal;                // the fatal message otherwise
  };
  // "-tls-key=o.pem" beats CORVANE_TLS_KEY, and the certificate still comes from its variable.
  // "-tls-cert= " overrides the variable with a blank, which checkTlsFiles clears, so TLS is off
  // and no error is raised.
  const Case cases[] = {
      {{}, {}, "", "", "", ""},
      {{"-tls-cert", "c.pem", "-tls-key", "k.pem"}, {}, "c.pem", "k.pem", "", ""},
      {{},
       {{"CORVANE_TLS_CERT", " c.pem "}, {"CORVANE_TLS_KEY", "k.pem"},
        {"CORVANE_TLS_CLIENT_CA", " ca.pem"}},
       "c.pem",
       "k.pem",
       "ca.pem",
       ""},
      {{"-tls-key=o.pem"}, {{"CORVANE_TLS_CERT", "c.pem"}, {"CORVANE_TLS_KEY", "k.pem"}},
       "c.pem", "o.pem", "", ""},
      {{"-tls-cert= "}, {{"CORVANE_TLS_CERT", "c.pem"}}, "", "", "", ""},
      {{}, {{"CORVANE_TLS_CERT", "   "}, {"CORVANE_TLS_KEY", " "}}, "", "", "", ""},
      {{"-tls-cert", "c.pem"}, {}, "", "", "",
       "-tls-cert is set but -tls-key is not: TLS needs both"},
      {{}, {{"CORVANE_TLS_KEY", "k.pem"}}, "", "", "",
       "-tls-key is set but -tls-cert is not: TLS needs both"},
      {{"-tls-client-ca", "ca.pem"}, {}, "", "", "",
       "-tls-client-ca needs -tls-cert and -tls-key"},
  };
  for (const auto& c : cases) {
    ParseOutcome out = run(c.args, c.env);
    std::string label = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    // Mismatched TLS files give exit status 1 and the message in fatalMessage; the config is not
    // checked on that path.
    if (!c.fatal.empty()) {
      ASSERT_EQ(out.exitStatus, 1) << label;
      EXPECT_EQ(out.fatalMessage, c.fatal) << label;
      continue;
    }
    ASSERT_FALSE(out.exitStatus.has_value()) << label << out.fatalMessage;
    EXPECT_EQ(out.config.tlsCert, c.cert) << label;
    EXPECT_EQ(out.config.tlsKey, c.key) << label;
    EXPECT_EQ(out.config.tlsClientCa, c.clientCa) << label;
  }
}

// Takes the usage from a help run, so the test checks that the text printed after an error is
// exactly the help text.
TEST(Options, UnusableCommandLinesPrintMessageAndUsageAndExitTwo) {
  const std::string usage = run({"-h"}).stderrText;
  for (const auto& c : testing::kUnusableCommandLines) {
    ParseOutcome out = run(c.args);
    ASSERT_EQ(out.exitStatus, 2) << c.message;
    EXPECT_EQ(out.stderrText, c.message + "\n" + usage);
  }
}

// "900" is read as seconds, giving 15m0s. "00" is accepted as zero: it is not the literal "0", but
// durationOrSeconds still yields 0, and zero is allowed here. " -1m" is quoted with its leading
// space because option texts are not trimmed before quoting. The variable " -5 " is quoted as "-5"
// because envValue already trimmed it.
TEST(Options, IdleTimeoutsBecomeDurationsOrEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string idleExit;    // formatted idleExitWait when accepted
    std::string engineIdle;  // formatted engineIdleWait when accepted
    std::string fatal;       // the fatal message otherwise
  };
  const std::string useFormat = ": use duration format (e.g. 15m) or integer seconds";
  const Case cases[] = {
      {{}, {{"UCI_IDLE_EXIT_TIMEOUT", "900"}}, "15m0s", "1h0m0s", ""},
      {{"-idle-exit-timeout=1h30m"}, {}, "1h30m0s", "1h0m0s", ""},
      {{"-idle-exit-timeout", "0s"}, {{"UCI_IDLE_EXIT_TIMEOUT", "5m"}}, "0s", "1h0m0s", ""},
      {{"-idle-exit-timeout", "00"}, {}, "0s", "1h0m0s", ""},
      {{"-idle-exit-timeout", " 2h "}, {}, "2h0m0s", "1h0m0s", ""},
      {{"-engine-idle-timeout=0"}, {}, "0s", "0s", ""},
      {{}, {{"LC0_ENGINE_IDLE_TIMEOUT", " 30 "}}, "0s", "30s", ""},
      {{"-idle-exit-timeout=-5"}, {}, "", "", R"(invalid idle timeout "-5": must be >= 0)"},
      {{"-idle-exit-timeout", " -1m"}, {}, "", "", R"(invalid idle timeout " -1m": must be >= 0)"},
      {{},
       {{"UCI_IDLE_EXIT_TIMEOUT", " -5 "}},
       "",
       "",
       R"(invalid idle timeout "-5": must be >= 0)"},
      {{"-idle-exit-timeout=15 m"}, {}, "", "", R"(invalid idle timeout "15 m")" + useFormat},
      {{"-engine-idle-timeout=1d"}, {}, "", "", R"(invalid idle timeout "1d")" + useFormat},
      // The bridge idle timeout is checked first.
      {{"-idle-exit-timeout=x", "-engine-idle-timeout=-1"},
       {},
       "",
       "",
       R"(invalid idle timeout "x")" + useFormat},
  };
  // The fatal path sends its text through fatalMessage alone: standard error stays empty, so
  // nothing is written twice.
  for (const auto& c : cases) {
    ParseOutcome out = run(c.args, c.env);
    std::string label = ::testing::PrintToString(c.args);
    if (!c.fatal.empty()) {
      ASSERT_EQ(out.exitStatus, 1) << label;
      EXPECT_EQ(out.fatalMessage, c.fatal) << label;
      EXPECT_EQ(out.stderrText, "") << label;
      continue;
    }
    ASSERT_FALSE(out.exitStatus.has_value()) << label;
    EXPECT_EQ(formatDuration(out.config.idleExitWait), c.idleExit) << label;
    EXPECT_EQ(formatDuration(out.config.engineIdleWait), c.engineIdle) << label;
  }
}

// The ready timeout takes the idle timeouts' texts and fatal style; it must be positive, and
// it is checked after them. The hold limit takes the same texts, is off unless set, and is
// never negative.
TEST(Options, ReadyTimeoutAndHoldLimitBecomeDurationsOrEndTheProcess) {
  // `field` defaults to readyWait, so only the hold-limit cases name maxHold. On the fatal path
  // the field is not read.
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;   // the formatted `field` when accepted
    std::string fatal;  // the fatal message otherwise
    Duration Config::*field = &Config::readyWait;
  };
  const std::string useFormat = ": use duration format (e.g. 90s) or integer seconds";
  // "-ready-timeout=" is blank, and a blank option overrides the variable's "90s" with
  // checkTimeout's blank value, 30s. "0" is refused here, where the idle timeouts take it as off.
  // With both "soon" and "x", the idle timeout's error is reported, which shows the idle timeouts
  // are checked first.
  const Case cases[] = {
      {{}, {}, "30s", ""},
      {{}, {{"UCI_READY_TIMEOUT", " 90 "}}, "1m30s", ""},
      {{"-ready-timeout=2m"}, {{"UCI_READY_TIMEOUT", "90s"}}, "2m0s", ""},
      {{"-ready-timeout", " 1.5s "}, {}, "1.5s", ""},
      {{"-ready-timeout="}, {{"UCI_READY_TIMEOUT", "90s"}}, "30s", ""},
      {{"-ready-timeout=0"}, {}, "", R"(invalid ready timeout "0": must be > 0)"},
      {{"-ready-timeout=-5s"}, {}, "", R"(invalid ready timeout "-5s": must be > 0)"},
      {{}, {{"UCI_READY_TIMEOUT", "0s"}}, "", R"(invalid ready timeout "0s": must be > 0)"},
      {{"-ready-timeout=45 s"}, {}, "", R"(invalid ready timeout "45 s")" + useFormat},
      {{"-ready-timeout=soon"}, {}, "", R"(invalid ready timeout "soon")" + useFormat},
      {{"-ready-timeout=soon", "-idle-exit-timeout=x"},
       {},
       "",
       R"(invalid idle timeout "x": use duration format (e.g. 15m) or integer seconds)"},
      {{}, {}, "0s", "", &Config::maxHold},
      {{}, {{"CORVANE_MAX_HOLD", " 2h "}}, "2h0m0s", "", &Config::maxHold},
      {{"-max-hold=90"}, {{"CORVANE_MAX_HOLD", "2h"}}, "1m30s", "", &Config::maxHold},
      {{"-max-hold", "0"}, {{"CORVANE_MAX_HOLD", "2h"}}, "0s", "", &Config::maxHold},
      {{"-max-hold=-1m"}, {}, "", R"(invalid hold limit "-1m": must be >= 0)"},
      {{},
       {{"CORVANE_MAX_HOLD", "long"}},
       "",
       R"(invalid hold limit "long": use duration format (e.g. 2h) or integer seconds)"},
  };
  // Accepted cases compare the formatted duration of whichever field the case names.
  for (const auto& c : cases) {
    ParseOutcome out = run(c.args, c.env);
    std::string label = ::testing::PrintToString(c.args);
    if (!c.fatal.empty()) {
      ASSERT_EQ(out.exitStatus, 1) << label;
      EXPECT_EQ(out.fatalMessage, c.fatal) << label;
      continue;
    }
    ASSERT_FALSE(out.exitStatus.has_value()) << label << out.fatalMessage;
    EXPECT_EQ(formatDuration(out.config.*c.field), c.want) << label;
  }
}

// The token from a file: its first line, trimmed; the option beats the variable that names
// a file; a file that cannot give a token, or one named beside the token variable, ends the
// process with a message naming it; a file every user can read is used with a warning.
TEST(Options, TokenFileGivesTheTokenOrEndsTheProcess) {
  // The files cover four cases. `good` has mode 0600, and only "s3cret" is left from its first
  // line: the characters around it and the carriage return are dropped, and the second line is
  // ignored. `other` has mode 0640 and raises no warning, since only the read bit for other users
  // counts. `open` has mode 0604 and raises the warning. The first line of `blank` is blank, so
  // the file counts as empty even though a later line holds text.
  testing::TempDir dir;
  const std::string good = dir.write("token", "\xEF\xBB\xBF s3cret \r\nnext\n", 0600);
  const std::string other = dir.write("other", "0ther\n", 0640);
  const std::string open = dir.write("open", "s3cret", 0604);
  const std::string blank = dir.write("blank", " \nlater\n", 0600);
  // Only the path is built; no file is written, so opening it fails with the error for a missing
  // file.
  const std::string missing = dir.file("missing");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string token;  // when accepted
    std::string fatal;
    bool warned = false;
  };
  // The option beats UCI_AUTH_TOKEN_FILE. A blank "-token-file" falls back to the token variable.
  // A named file together with a set token variable is refused, whichever variable -auth-token-env
  // names.
  const Case cases[] = {
      {{}, {{"UCI_AUTH_TOKEN", " plain "}}, "plain", ""},
      {{"-token-file", good}, {}, "s3cret", ""},
      {{}, {{"UCI_AUTH_TOKEN_FILE", " " + good + " "}}, "s3cret", ""},
      {{"-token-file", other}, {{"UCI_AUTH_TOKEN_FILE", good}}, "0ther", ""},
      {{"-token-file", " "}, {{"UCI_AUTH_TOKEN", "plain"}}, "plain", ""},
      {{"-token-file", open}, {}, "s3cret", "", true},
      {{"-token-file", missing}, {}, "",
       "cannot read the token file: open " + missing + ": no such file or directory"},
      {{"-token-file", blank}, {}, "", "the token file " + blank + " is empty"},
      {{"-token-file", good}, {{"UCI_AUTH_TOKEN", "plain"}}, "",
       "both a token file (" + good + ") and the variable UCI_AUTH_TOKEN are set: give one"},
      {{"-token-file", good, "-auth-token-env", "MY_TOKEN"}, {{"MY_TOKEN", "x"}}, "",
       "both a token file (" + good + ") and the variable MY_TOKEN are set: give one"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ParseOutcome out = run(c.args, c.env);
    std::string label = ::testing::PrintToString(c.args);
    // Every case counts the warning for the `open` file. Only the case that reads `open` must log
    // it, exactly once.
    EXPECT_EQ(log.count("warning: every user can read the token file " + open + " (mode 0604)"),
              c.warned ? 1 : 0)
        << label;
    // Each failing case has exit status 1 and a message that names the file or the variable.
    if (!c.fatal.empty()) {
      ASSERT_EQ(out.exitStatus, 1) << label;
      EXPECT_EQ(out.fatalMessage, c.fatal) << label;
      continue;
    }
    ASSERT_FALSE(out.exitStatus.has_value()) << label << out.fatalMessage;
    EXPECT_EQ(out.config.authToken, c.token) << label;
  }
}

// The version is handled before finishConfig, so the invalid "-idle-exit-timeout=x" is never
// checked. The version line goes to standard output, and standard error stays empty.
TEST(Options, VersionIsPrintedOnTheStandardOutput) {
  ParseOutcome out = run({"-version", "-idle-exit-timeout=x"});
  ASSERT_EQ(out.exitStatus, 0);
  EXPECT_EQ(out.stdoutText, fmt::format("corvane {}\n", version()));
  EXPECT_EQ(out.stderrText, "");
}

// Calls checkIdleTimeout directly. An error case compares the message, and an accepted case also
// compares the duration.
TEST(Options, CheckIdleTimeoutTrimsButQuotesTheRawText) {
  struct Case {
    std::string raw;
    Duration want;
    std::string err;
  };
  const Case cases[] = {
      {"", Duration{0}, ""},
      {" \u3000", Duration{0}, ""},
      {" 0 ", Duration{0}, ""},
      {"-0", Duration{0}, ""},
      {"+15m", std::chrono::minutes(15), ""},
      {"\t90\n", std::chrono::seconds(90), ""},
      {"1.5h", std::chrono::minutes(90), ""},
      {"-0s", Duration{0}, ""},
      {"-1ns", Duration{0}, R"(invalid idle timeout "-1ns": must be >= 0)"},
      {" -7 ", Duration{0}, R"(invalid idle timeout " -7 ": must be >= 0)"},
      {"1_000", Duration{0},
       R"(invalid idle timeout "1_000": use duration format (e.g. 15m) or integer seconds)"},
      {"99999999999", Duration{0},
       R"(invalid idle timeout "99999999999": use duration format (e.g. 15m) or integer seconds)"},
  };
  for (const auto& c : cases) {
    Result<Duration> got = checkIdleTimeout(c.raw);
    EXPECT_EQ(got.err.message(), c.err) << quote(c.raw);
    if (c.err.empty()) {
      EXPECT_EQ(got.value.count(), c.want.count()) << quote(c.raw);
    }
  }
}

// LC0_SHUTDOWN_TIMEOUT is read untrimmed, so " 5s" and "5s " each log the warning and fall back to
// 3s. "0" is accepted and gives 0s. "00" is refused: it is not taken as a duration text, and as a
// whole number it fails the n > 0 check.
TEST(Options, ShutdownTimeoutWarnsAndFallsBackToThreeSeconds) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, "3s", false}, {"", "3s", false},   {"  ", "3s", false},   {"10", "10s", false},
      {"1500ms", "1.5s", false},   {"0", "0s", false},  {"-2s", "-2s", false}, {"+7", "7s", false},
      {"-10", "3s", true},         {"abc", "3s", true}, {" 5s", "3s", true},   {"5s ", "3s", true},
      {"00", "3s", true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Env env;
    if (c.env) env["LC0_SHUTDOWN_TIMEOUT"] = *c.env;
    ParseOutcome out = run({}, env);
    std::string label = c.env.value_or("<unset>");
    ASSERT_FALSE(out.exitStatus.has_value()) << label;
    EXPECT_EQ(formatDuration(out.config.shutdownWait), c.want) << label;
    std::vector<std::string> want;
    if (c.warns) {
      want.push_back("invalid LC0_SHUTDOWN_TIMEOUT=" + quote(*c.env) + ", defaulting to 3s");
    }
    EXPECT_EQ(log.lines(), want) << label;
  }
}

// finishConfig reads the shutdown wait before it checks the idle timeouts. The warning is
// therefore logged even though the idle timeout then fails, and it is the only log line.
TEST(Options, ShutdownWarningComesBeforeAnIdleTimeoutFailure) {
  LogCapture log;
  ParseOutcome out = run({"-idle-exit-timeout=-1"}, {{"LC0_SHUTDOWN_TIMEOUT", "abc"}});
  EXPECT_EQ(out.exitStatus, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{R"(invalid LC0_SHUTDOWN_TIMEOUT="abc", defaulting to 3s)"});
}

// A blank text gives the fallback, whichever it is. A word outside the two lists, such as "t", "2"
// or "yes!", also gives the fallback.
TEST(Options, ParseBoolEnvReadsWordsCaseBlind) {
  struct Case {
    std::string raw;
    bool fallback;
    bool want;
  };
  const Case cases[] = {
      {"1", false, true},     {"y", false, true},      {" Yes ", false, true},
      {"ON", false, true},    {"True", false, true},   {"0", true, false},
      {"n", true, false},     {"NO", true, false},     {"\toff\n", true, false},
      {"FALSE", true, false}, {"", true, true},        {"", false, false},
      {"yes!", false, false}, {"enabled", true, true}, {"t", false, false},
      {"2", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBoolEnv(c.raw, c.fallback), c.want) << c.raw;
}

}  // namespace
}  // namespace corvane
