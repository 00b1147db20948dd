#include "config/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/integer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "config/flags.h"
#include "io/unique_fd.h"

namespace corvane {

namespace {

constexpr Duration kDefaultShutdownWait = std::chrono::seconds(3);
constexpr Duration kDefaultReadyWait = std::chrono::seconds(30);
constexpr std::size_t kTokenFileLimit = 64 * 1024;  // read of a token file, at most

// Whole seconds as a duration; nothing when the count does not fit.
std::optional<Duration> secondsToDuration(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// The trimmed value of a variable, or nothing when it is unset or blank.
std::optional<std::string> envValue(const EnvLookup& getenv, const char* name) {
  std::optional<std::string> raw = getenv(name);
  if (!raw) return std::nullopt;
  std::string_view v = trim(*raw);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool parseBoolEnv(std::string_view raw, bool fallback) {
  std::string v = toLower(trim(raw));
  if (v == "1" || v == "y" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return fallback;
}

Duration parseShutdownTimeout(std::string_view raw) {
  if (isBlank(raw)) return kDefaultShutdownWait;
  // Deliberately untrimmed: a value with white space around it is reported.
  if (std::optional<Duration> d = parseDuration(raw)) return *d;
  std::int64_t n = 0;
  if (parseWholeNumber(raw, n) && n > 0) {
    if (std::optional<Duration> d = secondsToDuration(n)) return *d;
  }
  logf("invalid LC0_SHUTDOWN_TIMEOUT={}, defaulting to 3s", quote(raw));
  return kDefaultShutdownWait;
}

namespace {

// A trimmed timeout text: a duration text or a whole number of seconds, of either sign.
// Nothing when it is neither.
std::optional<Duration> durationOrSeconds(std::string_view v) {
  if (std::optional<Duration> d = parseDuration(v)) return d;
  std::int64_t n = 0;
  if (parseWholeNumber(v, n)) return secondsToDuration(n);
  return std::nullopt;
}

}  // namespace

namespace {

// A timeout text for the option that `what` names ("idle timeout"), with `example` in its
// error: blank is `blank`, and zero is allowed only when `zeroAllowed` (where it turns the
// timeout off).
Result<Duration> checkTimeout(std::string_view raw, std::string_view what,
                              std::string_view example, Duration blank, bool zeroAllowed) {
  std::string_view v = trim(raw);
  if (v.empty()) return blank;
  if (zeroAllowed && v == "0") return Duration{0};
  std::optional<Duration> d = durationOrSeconds(v);
  if (!d) {
    return Error::make(fmt::format(
        "invalid {} {}: use duration format (e.g. {}) or integer seconds", what, quote(raw),
        example));
  }
  if (zeroAllowed ? d->count() < 0 : d->count() <= 0) {
    return Error::make(
        fmt::format("invalid {} {}: must be {} 0", what, quote(raw), zeroAllowed ? ">=" : ">"));
  }
  return *d;
}

}  // namespace

Result<Duration> checkIdleTimeout(std::string_view raw) {
  return checkTimeout(raw, "idle timeout", "15m", Duration{0}, true);
}

Result<Duration> checkReadyTimeout(std::string_view raw) {
  return checkTimeout(raw, "ready timeout", "90s", kDefaultReadyWait, false);
}

Result<Duration> checkHoldLimit(std::string_view raw) {
  return checkTimeout(raw, "hold limit", "2h", Duration{0}, true);
}

Duration parseIdleTimeout(std::string_view raw) {
  Result<Duration> d = checkIdleTimeout(raw);
  if (!d.ok()) fatalf("{}", d.err.message());
  return d.value;
}

namespace {

// The defaults the environment gives the options, each trimmed; a blank variable counts as
// unset. The two idle timeouts stay texts until the options are read, and are checked once,
// whichever of the two set them.
struct EnvDefaults {
  std::string profiles;
  std::string mgmtListen;
  std::string advertise;
  bool rewrite = false;
  bool resetOptions = false;
  bool preload = false;
  std::string separator;
  std::string engineName;
  std::string idleExit;
  std::string engineIdle;
  std::string readyTimeout;
  std::string tokenFile;
  bool version = false;  // -version: print the version and exit
  std::string metricsListen;
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCa;
  std::string users;
  bool pools = false;
  bool queueInfo = false;
  std::string maxHold;
  std::string engineOptions;
  bool checkPositions = false;
};

EnvDefaults readEnvDefaults(const EnvLookup& getenv) {
  EnvDefaults env;
  env.profiles = envValue(getenv, "UCI_ENGINE_PROFILES").value_or("");
  env.mgmtListen = envValue(getenv, "UCI_MGMT_LISTEN").value_or("127.0.0.1:53350");
  env.advertise = envValue(getenv, "MGMT_ADVERTISE_HOST")
                      .value_or(envValue(getenv, "TS_HOSTNAME").value_or(""));
  env.rewrite = parseBoolEnv(envValue(getenv, "UCI_REWRITE_ID_NAME").value_or(""), false);
  env.resetOptions = parseBoolEnv(envValue(getenv, "UCI_RESET_OPTIONS").value_or(""), false);
  env.preload = parseBoolEnv(envValue(getenv, "UCI_PRELOAD").value_or(""), false);
  env.separator = envValue(getenv, "UCI_ID_NAME_SEPARATOR").value_or("##");
  env.engineName = envValue(getenv, "UCI_ENGINE_NAME").value_or("ra0-veved");
  env.idleExit = envValue(getenv, "UCI_IDLE_EXIT_TIMEOUT").value_or("0");
  env.engineIdle = envValue(getenv, "LC0_ENGINE_IDLE_TIMEOUT").value_or("1h");
  env.readyTimeout = envValue(getenv, "UCI_READY_TIMEOUT").value_or("30s");
  env.tokenFile = envValue(getenv, "UCI_AUTH_TOKEN_FILE").value_or("");
  env.metricsListen = envValue(getenv, "CORVANE_METRICS_LISTEN").value_or("");
  env.tlsCert = envValue(getenv, "CORVANE_TLS_CERT").value_or("");
  env.tlsKey = envValue(getenv, "CORVANE_TLS_KEY").value_or("");
  env.tlsClientCa = envValue(getenv, "CORVANE_TLS_CLIENT_CA").value_or("");
  env.users = envValue(getenv, "CORVANE_USERS").value_or("");
  env.pools = parseBoolEnv(envValue(getenv, "CORVANE_POOLS").value_or(""), false);
  env.queueInfo = parseBoolEnv(envValue(getenv, "CORVANE_QUEUE_INFO").value_or(""), false);
  env.maxHold = envValue(getenv, "CORVANE_MAX_HOLD").value_or("0");
  env.engineOptions = envValue(getenv, "CORVANE_ENGINE_OPTIONS").value_or("");
  env.checkPositions =
      parseBoolEnv(envValue(getenv, "CORVANE_CHECK_POSITIONS").value_or(""), false);
  return env;
}

// Every command-line option, with the environment's defaults; the idle timeouts land in
// `env` as texts.
void defineFlags(FlagSet& fs, Config& cfg, EnvDefaults& env) {
  fs.stringVar(&cfg.listen, "listen", "127.0.0.1:5555",
               "Default TCP listen address (host:port) for single-engine mode");
  fs.stringVar(&cfg.profiles, "profiles", env.profiles,
               "Path to engine_profiles.conf-style engine profile file");
  fs.stringVar(&cfg.mgmtListen, "mgmt-listen", env.mgmtListen,
               "Management listen address for legacy-compatible scan/query; empty disables");
  fs.stringVar(&cfg.mgmtAdvertiseHost, "mgmt-advertise-host", env.advertise,
               "Host/IP announced in management scan responses");
  fs.boolVar(&cfg.rewriteIDName, "rewrite-id-name", env.rewrite,
             "Rewrite engine 'id name' responses to legacy-style identity");
  fs.boolVar(&cfg.resetOptions, "reset-options", env.resetOptions,
             "Put back the engine options a client set when its session ends");
  fs.boolVar(&cfg.preload, "preload", env.preload,
             "Start and warm up every engine at start-up and after a crash");
  fs.stringVar(&cfg.idNameSeparator, "id-name-separator", env.separator,
               "Separator used when rewriting 'id name'");
  fs.stringVar(&cfg.engineName, "engine-name", env.engineName,
               "Default engine name in single-engine mode");
  fs.stringVar(&cfg.lc0Path, "lc0", "/usr/local/bin/lc0", "Default path to lc0 binary");
  fs.stringVar(&cfg.weights, "weights", "/data/weights.pb.gz",
               "Default path to weights file, empty or <autodiscover> enables lookup");
  fs.stringVar(&cfg.backend, "backend", "cudnn-fp16",
               "Default lc0 backend (e.g. cudnn, cudnn-fp16, demux)");
  fs.stringVar(&cfg.backendOpts, "backend-opts", "", "Default lc0 backend options");
  fs.int64Var(&cfg.threads, "threads", 2, "Default lc0 threads");
  fs.int64Var(&cfg.nncache, "nncache", 200000, "Default lc0 nncache size");
  fs.int64Var(&cfg.minibatchSize, "minibatch-size", 0,
              "Default lc0 minibatch size (0 lets lc0 choose)");
  fs.int64Var(&cfg.maxPrefetch, "max-prefetch", 32, "Default lc0 max prefetch");
  fs.stringVar(&cfg.authTokenEnv, "auth-token-env", "UCI_AUTH_TOKEN",
               "Env var containing optional auth token");
  fs.stringVar(&cfg.authTokenFile, "token-file", env.tokenFile,
               "File whose first line is the session token (instead of the variable of "
               "-auth-token-env); missing or empty ends the start-up");
  fs.stringVar(&env.readyTimeout, "ready-timeout", env.readyTimeout,
               "How long an engine may take to answer isready (e.g. 90s for a network that "
               "loads slowly)");
  fs.stringVar(&env.idleExit, "idle-exit-timeout", env.idleExit,
               "Exit bridge when no active sessions for this duration (e.g. 15m, 1h, or "
               "seconds). 0 disables");
  fs.stringVar(&env.engineIdle, "engine-idle-timeout", env.engineIdle,
               "Stop persistent lc0 process after no engine input for this duration while "
               "idle; 0 disables");
  fs.stringVar(&cfg.metricsListen, "metrics-listen", env.metricsListen,
               "Prometheus metrics listen address (e.g. 127.0.0.1:9750) serving GET /metrics; "
               "empty disables");
  fs.stringVar(&cfg.tlsCert, "tls-cert", env.tlsCert,
               "TLS certificate chain (PEM) for every engine port; needs -tls-key");
  fs.stringVar(&cfg.tlsKey, "tls-key", env.tlsKey, "TLS private key (PEM) of -tls-cert");
  fs.stringVar(&cfg.tlsClientCa, "tls-client-ca", env.tlsClientCa,
               "Admit only TLS clients with a certificate signed by this CA (PEM)");
  fs.stringVar(&cfg.usersFile, "users", env.users,
               "Users file: one user a line, NAME sha256:HEX [ENGINE,ENGINE...]; re-read on "
               "SIGHUP");
  fs.boolVar(&cfg.hashToken, "hash-token", false,
             "Read a token on standard input, print its sha256:HEX for the users file, exit");
  fs.boolVar(&cfg.pools, "pools", env.pools,
             "Profile lines that share a port form a pool: a client gets the first free engine");
  fs.boolVar(&cfg.queueInfo, "queue-info", env.queueInfo,
             "Tell a client waiting for a busy engine how many clients are ahead of it");
  fs.stringVar(&env.maxHold, "max-hold", env.maxHold,
               "End a session that has held its engine this long while another client waits "
               "(e.g. 2h); 0 disables");
  fs.stringVar(&cfg.engineOptionsFile, "engine-options", env.engineOptions,
               "Engine options file (TOML): options set, locked and bounded per engine; "
               "re-read on SIGHUP");
  fs.boolVar(&cfg.checkPositions, "check-positions", env.checkPositions,
             "Refuse a client's 'position fen' whose FEN is no well-formed chess position");
  fs.boolVar(&env.version, "version", false, "Print the version and exit");
}

// The TLS files go together: a certificate and its key, and a client authority only with
// both. Blank values count as unset. The message of a fatal error, or nothing.
std::optional<std::string> checkTlsFiles(Config& cfg) {
  for (std::string* path : {&cfg.tlsCert, &cfg.tlsKey, &cfg.tlsClientCa}) {
    if (isBlank(*path)) path->clear();
  }
  if (!cfg.tlsCert.empty() && cfg.tlsKey.empty()) {
    return "-tls-cert is set but -tls-key is not: TLS needs both";
  }
  if (cfg.tlsCert.empty() && !cfg.tlsKey.empty()) {
    return "-tls-key is set but -tls-cert is not: TLS needs both";
  }
  if (cfg.tlsCert.empty() && !cfg.tlsClientCa.empty()) {
    return "-tls-client-ca needs -tls-cert and -tls-key";
  }
  return std::nullopt;
}

// The token in the file at `path`: its first line, trimmed. A file that cannot be read or
// holds no token is an error naming it; one that every user may read is used, with a
// warning (the service's group may read it: that is how the service user gets at a file
// root owns).
Result<std::string> readTokenFile(const std::string& path) {
  auto cannot = [](const Error& why) { return Error::wrap("cannot read the token file", why); };
  // Not blocking: a FIFO without a writer must not hold up the start-up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return cannot(Error::fromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot(Error::fromErrno(errno, "stat", path));
  // A device such as /dev/zero would never end.
  if (!S_ISREG(st.st_mode)) return cannot(Error::make(path + " is not a regular file"));
  // Only the first line counts.
  std::string text;
  char buf[4096];
  while (text.size() < kTokenFileLimit && text.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot(Error::fromErrno(errno, "read", path));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string token(firstLineTrimmed(text));
  if (token.empty()) return Error::make(fmt::format("the token file {} is empty", path));
  if ((st.st_mode & S_IROTH) != 0) {
    logf(
        "warning: every user can read the token file {} (mode {:04o}); make it readable by "
        "the service alone: chmod o-r {}",
        path, st.st_mode & 07777, path);
  }
  return token;
}

// The session token: from the token file when one is named, else from the variable named by
// authTokenEnv. Naming both is an error: which one counts would be a guess.
std::optional<std::string> takeToken(Config& cfg, const EnvLookup& getenv) {
  std::string fromEnv;
  if (!cfg.authTokenEnv.empty()) {
    fromEnv = std::string(trim(getenv(cfg.authTokenEnv.c_str()).value_or("")));
  }
  if (isBlank(cfg.authTokenFile)) {
    cfg.authTokenFile.clear();
    cfg.authToken = std::move(fromEnv);
    return std::nullopt;
  }
  if (!fromEnv.empty()) {
    return fmt::format("both a token file ({}) and the variable {} are set: give one",
                       cfg.authTokenFile, cfg.authTokenEnv);
  }
  Result<std::string> token = readTokenFile(cfg.authTokenFile);
  if (!token.ok()) return token.err.message();
  cfg.authToken = std::move(token.value);
  return std::nullopt;
}

// What the options leave to work out: the separator's fallback, the shutdown wait, the
// timeouts, the TLS files and the token. The message of a fatal error, or nothing.
std::optional<std::string> finishConfig(Config& cfg, const EnvDefaults& env,
                                        const EnvLookup& getenv) {
  if (isBlank(cfg.idNameSeparator)) cfg.idNameSeparator = "##";
  if (isBlank(cfg.usersFile)) cfg.usersFile.clear();
  if (isBlank(cfg.engineOptionsFile)) cfg.engineOptionsFile.clear();
  cfg.shutdownWait = parseShutdownTimeout(getenv("LC0_SHUTDOWN_TIMEOUT").value_or(""));
  for (auto [text, field] : {std::pair{&env.idleExit, &cfg.idleExitWait},
                             std::pair{&env.engineIdle, &cfg.engineIdleWait}}) {
    Result<Duration> d = checkIdleTimeout(*text);
    if (!d.ok()) return d.err.message();
    *field = d.value;
  }
  Result<Duration> ready = checkReadyTimeout(env.readyTimeout);
  if (!ready.ok()) return ready.err.message();
  cfg.readyWait = ready.value;
  Result<Duration> hold = checkHoldLimit(env.maxHold);
  if (!hold.ok()) return hold.err.message();
  cfg.maxHold = hold.value;
  if (std::optional<std::string> fatal = checkTlsFiles(cfg)) return fatal;
  return takeToken(cfg, getenv);
}

}  // namespace

ParseOutcome parseFlagsFrom(const std::vector<std::string>& args, const EnvLookup& getenv) {
  ParseOutcome out;
  EnvDefaults env = readEnvDefaults(getenv);
  FlagSet fs(args.empty() ? std::string() : args[0]);
  defineFlags(fs, out.config, env);

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  FlagOutcome parsed = fs.parse(rest);
  // The list says what each option is; the man page has the rest.
  const std::string usage = fs.usage() + "\nThe full documentation: man corvane\n";
  if (parsed.status == FlagStatus::kHelp) {
    out.exitStatus = 0;
    out.stderrText = usage;
    return out;
  }
  if (parsed.status == FlagStatus::kError) {
    out.exitStatus = 2;
    out.stderrText = parsed.message + "\n" + usage;
    return out;
  }
  // A stray word would silently drop every option behind it (a token file among them).
  if (!fs.remaining().empty()) {
    out.exitStatus = 2;
    out.stderrText = fmt::format("unexpected argument {}\n", quote(fs.remaining().front())) + usage;
    return out;
  }

  if (env.version) {
    out.exitStatus = 0;
    out.stdoutText = fmt::format("corvane {}\n", version());
    return out;
  }
  if (std::optional<std::string> fatal = finishConfig(out.config, env, getenv)) {
    out.exitStatus = 1;
    out.fatalMessage = std::move(*fatal);
  }
  return out;
}

Config parseFlags(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parseFlagsFrom(args, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  if (!outcome.exitStatus) return std::move(outcome.config);
  if (*outcome.exitStatus == 1) fatalf("{}", outcome.fatalMessage);
  writeAll(STDOUT_FILENO, outcome.stdoutText);
  writeAll(STDERR_FILENO, outcome.stderrText);
  std::exit(*outcome.exitStatus);
}

}  // namespace corvane
