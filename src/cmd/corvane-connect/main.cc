// corvane-connect: the engine program a chess GUI starts. It connects to a corvane engine
// port, presents the token, and relays the GUI's standard streams to and from the engine, so
// that the remote engine behaves like a local one.
#include <cstdlib>

#include "cmd/corvane-connect/platform.h"
#include "cmd/corvane-connect/relay.h"
#include "cmd/corvane-connect/settings.h"

int main(int argc, char** argv) {
  using namespace corvane::connect;
  using Outcome = ParsedInvocation::Outcome;
  if (corvane::Error err = initPlatform()) failToGui(err.message());

  Invocation inv;
  inv.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  inv.ownPath = ownPath(argc > 0 ? argv[0] : nullptr);
  if (const char* token = std::getenv(kTokenVariable)) inv.envToken = token;

  ParsedInvocation parsed = parseInvocation(inv);
  switch (parsed.outcome) {
    case Outcome::kHelp: writeStderr(parsed.text); return 0;
    case Outcome::kVersion: return writeStdout(parsed.text) ? 1 : 0;
    case Outcome::kUsage: writeStderr(parsed.text); return 2;
    case Outcome::kFailure: failToGui(parsed.err.message());
    case Outcome::kRun: break;
  }
  for (const std::string& warning : parsed.settings.warnings) writeStderr(warning);
  if (parsed.settings.scan) return runScan(parsed.settings);
  runRelay(parsed.settings);
}
