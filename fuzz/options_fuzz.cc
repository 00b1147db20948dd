// Fuzzes reading the command line and environment. The input is a list of pieces separated
// by NUL bytes: a piece "$NAME=VALUE" sets an environment variable for the fake lookup,
// every other piece is one command-line argument (after the program name). Whatever the
// input, the outcome is a finished Config or one of the three exit statuses with its text;
// only documented variables are read; TLS is all on or all off; the first piece given as the
// value of -listen lands in the listen address; and the environment's engine name counts when
// no option names one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"
#include "reference_text.h"
#include "config/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"corvane"};
  std::map<std::string, std::string, std::less<>> env;
  for (size_t begin = 0; begin < in.size();) {
    size_t nul = in.find('\0', begin);
    if (nul == std::string_view::npos) nul = in.size();
    std::string_view piece = in.substr(begin, nul - begin);
    begin = nul + 1;
    size_t eq = piece.find('=');
    if (!piece.empty() && piece[0] == '$' && eq != std::string_view::npos) {
      env[std::string(piece.substr(1, eq - 1))] = std::string(piece.substr(eq + 1));
    } else {
      args.emplace_back(piece);
    }
  }
  std::set<std::string> looked;
  auto getenv = [&](const char* name) -> std::optional<std::string> {
    looked.insert(name);
    auto it = env.find(std::string_view(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  ParseOutcome out = parseFlagsFrom(args, getenv);
  // Only the documented variables are read (and the one that holds the token), and the
  // engine name's always.
  std::set<std::string> known = {"UCI_ENGINE_PROFILES", "UCI_MGMT_LISTEN", "MGMT_ADVERTISE_HOST",
                                 "TS_HOSTNAME", "UCI_REWRITE_ID_NAME", "UCI_ID_NAME_SEPARATOR",
                                 "UCI_ENGINE_NAME", "UCI_IDLE_EXIT_TIMEOUT",
                                 "LC0_ENGINE_IDLE_TIMEOUT", "LC0_SHUTDOWN_TIMEOUT",
                                 "UCI_RESET_OPTIONS", "UCI_PRELOAD", "CORVANE_METRICS_LISTEN",
                                 "CORVANE_TLS_CERT", "CORVANE_TLS_KEY", "CORVANE_TLS_CLIENT_CA",
                                 "UCI_READY_TIMEOUT", "UCI_AUTH_TOKEN_FILE", "CORVANE_USERS",
                                 "CORVANE_POOLS", "CORVANE_QUEUE_INFO", "CORVANE_MAX_HOLD",
                                 "CORVANE_ENGINE_OPTIONS", "CORVANE_CHECK_POSITIONS"};
  FUZZ_CHECK(looked.count("UCI_ENGINE_NAME") == 1);
  for (const std::string& name : looked) {
    FUZZ_CHECK(known.count(name) == 1 || name == out.config.authTokenEnv);
  }

  // A well-formed -listen option, in either form, lands in the listen address as given.
  const std::string listen = args.size() > 1 ? args[1] : "";
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"corvane", "-listen=" + listen},
        std::vector<std::string>{"corvane", "--listen", listen}}) {
    ParseOutcome one = parseFlagsFrom(form, getenv);
    // Only a bad timeout, TLS files that do not go together or a token file that cannot be
    // used, in the environment, can end it.
    FUZZ_CHECK(!one.exitStatus || *one.exitStatus == 1);
    if (!one.exitStatus) FUZZ_CHECK(one.config.listen == listen);
  }

  if (!out.exitStatus) {
    const Config& c = out.config;
    // The environment's engine name, trimmed, when no option names one.
    bool option = false;
    for (const std::string& a : args) option = option || a.find("engine-name") != std::string::npos;
    auto name = env.find("UCI_ENGINE_NAME");
    if (!option && name != env.end() && !fuzzref::referenceTrim(name->second).empty()) {
      FUZZ_CHECK(c.engineName == fuzzref::referenceTrim(name->second));
    }
    FUZZ_CHECK(!isBlank(c.idNameSeparator));
    FUZZ_CHECK(c.idleExitWait.count() >= 0);
    FUZZ_CHECK(c.engineIdleWait.count() >= 0);
    FUZZ_CHECK(c.readyWait.count() > 0);
    // TLS is on with a certificate and its key, or off; never half of it.
    FUZZ_CHECK(c.tlsCert.empty() == c.tlsKey.empty());
    FUZZ_CHECK(c.tlsClientCa.empty() || !c.tlsCert.empty());
    FUZZ_CHECK(out.stderrText.empty() && out.fatalMessage.empty());
    return 0;
  }
  switch (*out.exitStatus) {
    case 0:
      // The usage on a help request, or the version.
      FUZZ_CHECK(out.stderrText.rfind("Usage of corvane:\n", 0) == 0 ||
                 (out.stderrText.empty() && out.stdoutText.rfind("corvane ", 0) == 0));
      break;
    case 1:
      FUZZ_CHECK(out.fatalMessage.rfind("invalid idle timeout \"", 0) == 0 ||
                 out.fatalMessage.rfind("invalid ready timeout \"", 0) == 0 ||
                 out.fatalMessage.rfind("-tls-", 0) == 0 ||
                 out.fatalMessage.rfind("cannot read the token file: ", 0) == 0 ||
                 out.fatalMessage.rfind("the token file ", 0) == 0 ||
                 out.fatalMessage.rfind("both a token file (", 0) == 0);
      break;
    case 2: {
      // The message, then the usage text.
      size_t usage = out.stderrText.find("\nUsage of corvane:\n");
      FUZZ_CHECK(usage != std::string::npos && usage > 0);
      break;
    }
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}
