#include "testing/random_check.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace corvane::testing {

void RandomReport::add(const std::string& invariant, const std::string& detail,
                       const std::string& client) {
  findings_[invariant].push_back({detail, client});
  auto& clients = clientsPer_[invariant];
  if (!client.empty()) ++clients[client];
}

std::string RandomReport::summary(std::size_t clients) const {
  std::string out = fmt::format("{} clients", clients);
  for (const auto& [name, n] : figures_) out += fmt::format(", {} {}", n, name);
  if (findings_.empty()) return out + ", no findings";
  out += "; findings:";
  for (const auto& [invariant, entries] : findings_) {
    const std::size_t on = clientsPer_.at(invariant).size();
    out += on ? fmt::format(" [{}: {} on {} client(s)]", invariant, entries.size(), on)
              : fmt::format(" [{}: {}]", invariant, entries.size());
  }
  return out;
}

std::string RandomReport::details() const {
  std::string out;
  for (const auto& [invariant, entries] : findings_) {
    out += fmt::format("{}:\n", invariant);
    for (const Entry& e : entries) {
      out += fmt::format("  {}\n", e.detail);
      if (!e.client.empty()) out += fmt::format("    client {}\n", e.client);
    }
  }
  return out;
}

namespace {

bool startsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Whether a log line is about the session of the client at `addr` ("remote=ADDR" as a whole
// field).
bool namesRemote(const std::string& line, const std::string& addr) {
  const std::string field = " remote=" + addr;
  const std::size_t at = line.find(field);
  if (at == std::string::npos) return false;
  const std::size_t after = at + field.size();
  return after == line.size() || line[after] == ' ';
}

// The value of `key=` in a log line, up to the next space.
std::string fieldOf(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The run whose session the log line at `index` belongs to, or null.
const ClientRun* runAt(const std::vector<ClientRun>& runs, const std::vector<SessionTrail>& trails,
                       const std::string& line, std::size_t index) {
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const SessionTrail& t = trails[r];
    if (t.found && t.start < index && index < t.end && namesRemote(line, runs[r].addr)) {
      return &runs[r];
    }
  }
  return nullptr;
}

std::string describeRun(const ClientRun* run) { return run ? run->script.describe() : ""; }

// Engines start once, and again after each exit a client asked for with "fake burstexit".
void checkStarts(const std::vector<ClientRun>& runs, const std::vector<SessionTrail>& trails,
                 const std::vector<std::string>& log, const std::set<std::string>& engines,
                 RandomReport& report) {
  std::map<std::string, int> starts;
  std::map<std::string, int> exits;
  for (const std::string& line : log) {
    if (startsWith(line, "engine started ") && engines.count(fieldOf(line, "engine"))) {
      ++starts[fieldOf(line, "engine")];
    }
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const Script& s = runs[r].script;
    if (s.exits() && runs[r].exitBegun) {
      ++exits[trails[r].engine];
      report.figure("exits asked for", 1);
    }
  }
  for (const auto& [engine, n] : starts) report.figure("engine starts", n);
  // Counted over the scenario's engines together: a client whose session the log does not
  // name unambiguously (its address came back for a later client) asked for an exit on one of
  // them, and which one does not matter for the count.
  int started = 0, asked = 0;
  for (const auto& [engine, n] : starts) started += n;
  for (const auto& [engine, n] : exits) asked += n;
  if (started > static_cast<int>(starts.size()) + asked) {
    std::string each;
    for (const auto& [engine, n] : starts) {
      each += fmt::format("{}engine {} started {} times with {} exit(s) asked for",
                          each.empty() ? "" : "; ", engine, n, exits[engine]);
    }
    report.add("no engine start beyond its exits", each);
  }
}

// An engine stopped by the bridge was taken for a dead one: the fake always answers.
void checkKills(const std::vector<ClientRun>& runs, const std::vector<SessionTrail>& trails,
                const std::vector<std::string>& log, const std::set<std::string>& engines,
                RandomReport& report) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!startsWith(log[i], "stopping engine process ")) continue;
    const std::string engine = fieldOf(log[i], "engine");
    if (!engines.count(engine)) continue;
    std::size_t why = i;
    for (std::size_t j = i; j-- > 0 && j + 200 > i;) {
      if (log[j].find("session failed engine=" + engine + " ") != std::string::npos) {
        why = j;
        break;
      }
    }
    const ClientRun* run = runAt(runs, trails, log[why], why);
    report.add("no healthy engine killed", log[why] + " / " + log[i], describeRun(run));
  }
}

// Each session the hold limit ends is owed to a client in the line at that moment, and each
// waiting client is owed at most one: the cuts are matched to the waits that span them (a
// wait runs from the client's "connection start" to the readyok of its first isready, or to
// its end when it left first), the earliest-ending wait first.
void checkHoldCuts(const std::vector<ClientRun>& runs, const std::vector<SessionTrail>& trails,
                   const std::vector<std::string>& log, const std::set<std::string>& engines,
                   RandomReport& report) {
  struct Wait {
    std::size_t from, to;
    std::optional<std::size_t> takenBy;  // the cut it was counted for
  };
  std::vector<Wait> waits;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!trails[r].found) continue;
    waits.push_back({trails[r].start, runs[r].served ? runs[r].servedMark : trails[r].end, {}});
  }
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!startsWith(log[i], "hold limit reached ")) continue;
    if (!engines.count(fieldOf(log[i], "engine"))) continue;
    report.figure("hold cuts", 1);
    Wait* best = nullptr;
    std::string others;
    for (Wait& w : waits) {
      if (w.from >= i || i >= w.to) continue;
      if (w.takenBy) {
        others +=
            "\n      the wait of a client in the line then was counted for: " + log[*w.takenBy];
      } else if (!best || w.to < best->to) {
        best = &w;
      }
    }
    if (best) {
      best->takenBy = i;
      continue;
    }
    report.add("a hold cut per waiting client",
               log[i] + (others.empty() ? ": nobody was waiting" : others),
               describeRun(runAt(runs, trails, log[i], i)));
  }
}

// The bridge's log lines about the client's session, each on a line of its own.
std::string sessionLog(const std::vector<std::string>& log, const ClientRun& run,
                       const SessionTrail& trail) {
  std::string out;
  if (!trail.found) return "\n      (no session in the log)";
  for (std::size_t i = trail.start; i < log.size() && i <= trail.end; ++i) {
    if (namesRemote(log[i], run.addr)) out += "\n      log: " + log[i];
  }
  return out;
}

}  // namespace

SessionTrail traceSession(const std::vector<std::string>& log, const ClientRun& run) {
  SessionTrail t;
  if (run.addr.empty()) return t;
  for (std::size_t i = run.logFrom; i < log.size(); ++i) {
    const std::string& line = log[i];
    if (!namesRemote(line, run.addr)) continue;
    if (!t.found) {
      t.found = startsWith(line, "connection start ");
      t.start = i;
    } else if (startsWith(line, "hold limit reached ")) {
      t.holdEnded = true;
    } else if (startsWith(line, "connection end ")) {
      t.end = i;
      t.engine = fieldOf(line, "engine");
      return t;
    }
  }
  t.end = std::numeric_limits<std::size_t>::max();
  return t;
}

RandomReport checkRandomRun(const std::vector<ClientRun>& runs, const std::vector<std::string>& log,
                            const std::set<std::string>& engines) {
  RandomReport report;
  std::vector<SessionTrail> trails;
  for (const ClientRun& run : runs) trails.push_back(traceSession(log, run));
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (const Finding& f : checkClient(runs[r], {trails[r].holdEnded})) {
      report.add(f.invariant, f.detail,
                 runs[r].script.describe() + sessionLog(log, runs[r], trails[r]));
    }
  }
  checkStarts(runs, trails, log, engines, report);
  checkKills(runs, trails, log, engines, report);
  checkHoldCuts(runs, trails, log, engines, report);
  return report;
}

}  // namespace corvane::testing
