// The randomised session test's verdict on one run: every client's own invariants
// (random_client.h) and those that need the bridge's log besides: engine starts against the
// exits the clients asked for, no engine stopped for a failed hand-over, and no session ended
// by the hold limit without a client of its own in the line. Plain data, built on the test's
// thread once the clients have finished and the log is complete.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/random_client.h"

namespace corvane::testing {

class RandomReport {
 public:
  // A finding; `client` is the script's description when one client's run shows it.
  void add(const std::string& invariant, const std::string& detail, const std::string& client = "");
  // A figure of the run, for the summary ("engine starts", ...).
  void figure(const std::string& name, std::size_t n) { figures_[name] += n; }
  bool empty() const { return findings_.empty(); }
  // The figures, how many findings each invariant has, and on how many clients.
  std::string summary(std::size_t clients) const;
  // Every finding, grouped by invariant, each with its client's script.
  std::string details() const;

 private:
  struct Entry {
    std::string detail;
    std::string client;
  };
  std::map<std::string, std::size_t> figures_;
  std::map<std::string, std::vector<Entry>> findings_;
  std::map<std::string, std::map<std::string, int>> clientsPer_;
};

// Where the bridge's log shows one client's session: from its "connection start" to its
// "connection end" (indices into the log), the engine named at the end, and whether the hold
// limit ended it. `found` is false when the log has no such session.
struct SessionTrail {
  bool found = false;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string engine;
  bool holdEnded = false;
};

SessionTrail traceSession(const std::vector<std::string>& log, const ClientRun& run);

// Checks the run of one bridge: `runs` are all its clients', `log` the lines logged over the
// run (other bridges' among them), `engines` the names of the bridge's engines.
RandomReport checkRandomRun(const std::vector<ClientRun>& runs, const std::vector<std::string>& log,
                            const std::set<std::string>& engines);

}  // namespace corvane::testing
