// Fuzzes reading the command line and environment. The input is a list of pieces separated
// by NUL bytes: a piece "$NAME=VALUE" sets an environment variable for the fake lookup,
// every other piece is one command-line argument (after the program name). Whatever the
// input, the outcome is a finished Config or one of the three exit statuses with its text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "check.h"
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
  int lookups = 0;
  auto getenv = [&](const char* name) -> std::optional<std::string> {
    ++lookups;
    auto it = env.find(std::string_view(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  ParseOutcome out = parseFlagsFrom(args, getenv);
  FUZZ_CHECK(lookups > 0);
  if (!out.exitStatus) {
    const Config& c = out.config;
    FUZZ_CHECK(!isBlank(c.idNameSeparator));
    FUZZ_CHECK(c.idleExitWait.count() >= 0);
    FUZZ_CHECK(c.engineIdleWait.count() >= 0);
    FUZZ_CHECK(out.stderrText.empty() && out.fatalMessage.empty());
    return 0;
  }
  switch (*out.exitStatus) {
    case 0:
      FUZZ_CHECK(out.stderrText.rfind("Usage of corvane:\n", 0) == 0);
      break;
    case 1:
      FUZZ_CHECK(out.fatalMessage.rfind("invalid idle timeout \"", 0) == 0);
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
