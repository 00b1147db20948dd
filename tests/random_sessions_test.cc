// Sessions that must hold whatever the timing, as a randomised test: clients in parallel on
// one engine and on a pool of two (with and without -max-hold), each running a script drawn
// from a seeded generator (testing/random_script.h): searches finite and infinite, stopped or
// superseded, isready, bursts of output, an engine exit after a burst, reading normally,
// slowly (small reads, a small receive buffer) or not at all for a while, and every way to
// leave (quit, half-close, close, reset). The fake engine tags every search line with the
// client's own tag (tests/fake_tagged.h), searching as Stockfish or as lc0 does, with the
// bestmove of a stopped search up to 2 s late. Checked on everything received:
//   - no foreign line: every tagged line a client gets carries one of its own tags;
//   - no torn line: a stream that ends cleanly ends with a line feed;
//   - one readyok per isready for a client that reads to the end after its quit or half-close,
//     never more for any;
//   - every stopped search answered: such a client got the bestmove of each search it stopped;
//   - every line delivered: all the lines of each of its bursts, and of a burst right before
//     its engine's exit;
//   - every client is served (its first isready answered); each session ends at the client's
//     leave, or at its engine's exit, or at the hold limit, and a stream that the client reads
//     to the end ends;
//   - engines start no more often than the clients made them exit, none is stopped for a
//     failed hand-over;
//   - each session the hold limit ends has a client of its own waiting for it;
//   - the test's descriptors are back once the bridge has gone.
// All cases run at once. `make test` runs a fixed seed for 15 s (6 s in the sanitizer build).
// For a longer run, or another seed: `make random RANDOM_SECONDS=S RANDOM_SEED=N`, which runs
//   CORVANE_RANDOM_SEED=N CORVANE_RANDOM_SECONDS=S ./build/release/corvane_tests
//     --gtest_filter='RandomSessions.*'
// A failure names the seed; every finding gives its client's whole script (with the script's
// own seed) and the bridge's log lines about its session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testing/harness.h"
#include "testing/random_check.h"
#include "testing/random_client.h"
#include "testing/sanitizer.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

struct RandomScenario {
  const char* name;
  const char* engineName;  // the engines' names: this, or this and a number in a pool
  EngineStyle style;
  int engines;  // one, or a pool of them on one port
  bool maxHold;
  int clients;  // in parallel
};

// Every case runs at the same time, each on a bridge of its own. With the hold limit there
// are few clients, so that one waits alone now and then: the one client must not end both
// sessions.
const RandomScenario kRandomScenarios[] = {
    {"Stockfish, one engine", "sf", EngineStyle::Stockfish, 1, false, 4},
    {"lc0, one engine", "lc0", EngineStyle::Lc0, 1, false, 4},
    {"Stockfish, a pool of two", "sfpool", EngineStyle::Stockfish, 2, false, 6},
    {"lc0, a pool of two", "lc0pool", EngineStyle::Lc0, 2, false, 6},
    {"Stockfish, a pool of two with -max-hold", "sfhold", EngineStyle::Stockfish, 2, true, 3},
    {"lc0, a pool of two with -max-hold", "lc0hold", EngineStyle::Lc0, 2, true, 3},
};

constexpr std::uint64_t kDefaultSeed = 20240611;

std::uint64_t randomSeed() {
  const char* env = std::getenv("CORVANE_RANDOM_SEED");
  return env && *env ? std::strtoull(env, nullptr, 10) : kDefaultSeed;
}

// How long clients keep starting sessions; the sessions under way then finish.
std::chrono::milliseconds randomDuration() {
  const char* env = std::getenv("CORVANE_RANDOM_SECONDS");
  if (env && *env) return std::chrono::milliseconds(static_cast<long>(std::atof(env) * 1000));
#if defined(CORVANE_TESTING_ASAN)
  return 6s;
#else
  return 15s;
#endif
}

// splitmix64: a script's seed from the run's seed and the client's number.
std::uint64_t mixSeed(std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = a + 0x9e3779b97f4a7c15ULL * (b + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The test process's open descriptors but the placeholders of the bridge's descriptor
// reserve (/dev/null), which is one for the process and stays filled after a bridge has gone.
int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(e.path(), ec) != "/dev/null";
  }
  return n - 1;  // less the iterator's own descriptor
}

std::set<std::string> engineNames(const RandomScenario& sc) {
  if (sc.engines == 1) return {sc.engineName};
  std::set<std::string> names;
  for (int i = 0; i < sc.engines; ++i) names.insert(sc.engineName + std::to_string(i));
  return names;
}

std::vector<EngineSpec> randomEngines(const RandomScenario& sc, std::uint64_t seed) {
  const std::string style = sc.style == EngineStyle::Stockfish ? "sf" : "lc0";
  std::vector<EngineSpec> engines;
  for (const std::string& name : engineNames(sc)) {
    const std::string late =
        "seed=" + std::to_string(mixSeed(seed, std::hash<std::string>{}(name)));
    engines.push_back(fakeEngineSpec({"tagged=" + style, "late-max=2000", late}, name));
  }
  return engines;
}

Config randomConfig(const RandomScenario& sc) {
  Config cfg = testConfig();
  // Above the longest a healthy engine takes here for a readyok and the bestmove it owes: a
  // "go" behind a search the hand-over stopped waits for its bestmove, 2 s at most, and the
  // next stop's comes 2 s late at most.
  cfg.readyWait = 5s;
  cfg.pools = sc.engines > 1;
  if (sc.maxHold) {
    cfg.maxHold = 600ms;
    cfg.holdNotice = 200ms;
  }
  return cfg;
}

// Clients in parallel, each running one drawn script after another until `deadline`; every
// run, in the order of the clients' numbers.
std::vector<ClientRun> runClients(const RandomScenario& sc, unsigned short port, LogCapture& log,
                                  std::uint64_t seed,
                                  std::chrono::steady_clock::time_point deadline) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<ClientRun> runs;
  auto client = [&] {
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = next++;
      Script script = drawScript(mixSeed(seed, n), sc.style, "k" + std::to_string(n));
      ClientRun run =
          runScript(std::move(script), port, [&log] { return std::size_t(log.count("")); });
      std::lock_guard lock(mu);
      runs.push_back(std::move(run));
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < sc.clients; ++i) threads.emplace_back(client);
  }  // joined here, on every way out
  std::sort(runs.begin(), runs.end(), [](const ClientRun& a, const ClientRun& b) {
    return std::stoi(a.script.name.substr(1)) < std::stoi(b.script.name.substr(1));
  });
  return runs;
}

// Every case at once, each with its bridge and its clients; all their runs, case by case, and
// the log lines of the whole time, once every session has ended.
std::vector<std::vector<ClientRun>> runEveryCase(LogCapture& log, std::uint64_t seed,
                                                 std::chrono::milliseconds duration,
                                                 std::vector<std::string>& lines) {
  const std::size_t cases = std::size(kRandomScenarios);
  std::vector<std::unique_ptr<BridgeThread>> bridges;
  for (const RandomScenario& sc : kRandomScenarios) {
    bridges.push_back(std::make_unique<BridgeThread>(randomConfig(sc), randomEngines(sc, seed)));
  }
  std::vector<std::vector<ClientRun>> runs(cases);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cases; ++i) {
      threads.emplace_back([&, i] {
        runs[i] = runClients(kRandomScenarios[i], bridges[i]->port(), log, seed, deadline);
      });
    }
  }
  // Every session has ended: each one's log lines are all there.
  EXPECT_TRUE(log.waitForCount("connection end", log.count("connection start"), 20s));
  lines = log.lines();
  return runs;
}

TEST(RandomSessions, EveryClientGetsItsOwnWholeLinesAndEveryAnswerItIsOwed) {
  const std::uint64_t seed = randomSeed();
  const std::chrono::milliseconds duration = randomDuration();
  LogCapture log;
  const int fdsBefore = openDescriptors();
  std::vector<std::string> lines;
  const std::vector<std::vector<ClientRun>> runs = runEveryCase(log, seed, duration, lines);
  // The bridges have gone, with every engine and connection.
  EXPECT_EQ(openDescriptors(), fdsBefore) << "descriptors open before and after the bridges";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RandomScenario& sc = kRandomScenarios[i];
    const RandomReport report = checkRandomRun(runs[i], lines, engineNames(sc));
    const std::string summary =
        fmt::format("{}, seed {}, {:g} s: {}", sc.name, seed, duration.count() / 1000.0,
                    report.summary(runs[i].size()));
    std::printf("%s\n", summary.c_str());
    EXPECT_TRUE(report.empty()) << summary << "\n"
                                << report.details() << "(again with CORVANE_RANDOM_SEED=" << seed
                                << ")";
  }
}

}  // namespace
}  // namespace corvane
