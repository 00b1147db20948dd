// A soak of the real executable: thousands of sessions, one after another and then eight at
// a time over two engines, ending in every way a session can end (quit, close, reset, a
// wrong token, an engine crash). Afterwards the daemon must hold exactly what it held after
// its warm-up: descriptors, threads, engine processes, no zombie, resident memory within
// 2 MiB; and its log must show one start and one end for every connection.
//
// CORVANE_SOAK_SESSIONS sets the number of sessions (default 300; `make soak` runs 10000).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/daemon.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

const std::string kToken = "soak-T0ken-5f1c";

enum class Ending { kQuit, kClose, kReset, kWrongToken, kCrash };

// One session from connect to close; false when the bridge did not behave as a client
// expects. A crash ends with the engine's death, which closes the connection.
bool runSession(unsigned short port, Ending ending) {
  Client c(port);
  if (!c.connected()) return false;
  if (ending == Ending::kWrongToken) {
    c.send("AUTH not-the-token\n");
    return c.readToEnd(10s) == "unauthorized\n";
  }
  c.send("AUTH " + kToken + "\nuci\n");
  if (!c.readUntil("uciok", 10s)) return false;
  c.send("isready\n");
  if (!c.readUntil("readyok", 10s)) return false;
  switch (ending) {
    case Ending::kQuit:
      c.send("quit\n");
      return c.waitClosed(10s);
    case Ending::kClose:
      c.close();
      return true;
    case Ending::kReset:
      c.reset();
      return true;
    case Ending::kCrash:
      c.send("fake crash\n");
      return c.waitClosed(10s);
    case Ending::kWrongToken:
      break;
  }
  return false;
}

Ending endingFor(int i, int crashEvery) {
  if ((i + 1) % crashEvery == 0) return Ending::kCrash;
  static constexpr Ending kCycle[] = {Ending::kQuit, Ending::kClose, Ending::kReset,
                                      Ending::kWrongToken};
  return kCycle[i % 4];
}

std::string describe(const ProcessUsage& u) {
  return fmt::format("fds={} threads={} rss={}KiB children={} zombies={}", u.fds, u.threads,
                     u.rssKiB, u.children, u.zombies);
}

// Per engine and remote address: how many starts and ends the log shows. Ports of finished
// connections may come back, so counts are compared rather than single lines.
struct LogTally {
  std::map<std::string, std::pair<int, int>> byRemote;
  int starts = 0;
  int ends = 0;
};

LogTally tallyConnections(const std::string& log) {
  LogTally t;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (auto [marker, isStart] :
         {std::pair{"connection start ", true}, std::pair{"connection end ", false}}) {
      auto pos = line.find(marker);
      if (pos == std::string::npos) continue;
      std::string who = line.substr(pos + std::string(marker).size());
      // The end line names the reason the session ended behind the addresses.
      if (!isStart) who = who.substr(0, who.find(" end="));
      auto& entry = t.byRemote[who];
      (isStart ? entry.first : entry.second) += 1;
      (isStart ? t.starts : t.ends) += 1;
    }
  }
  return t;
}

TEST(Soak, ThousandsOfSessionsLeaveTheDaemonAsTheyFoundIt) {
  const char* env = std::getenv("CORVANE_SOAK_SESSIONS");
  const int sessions = env ? std::max(16, std::atoi(env)) : 300;
  const int crashEvery = std::min(500, sessions / 5);
  constexpr int kClients = 8;

  TempDir dir;
  const unsigned short ports[2] = {freePort(), freePort()};
  const unsigned short mgmt = freePort();
  // alpha has fixed arguments; beta gets the default lc0 list, whose weights file is checked
  // on the blocking pool at every session (the fake engine ignores the lc0 options).
  dir.write("profiles.conf", fmt::format("alpha {} {} plain\nbeta {} {}\n", ports[0], fakeEngine(),
                                         ports[1], fakeEngine()));
  dir.write("weights.pb.gz", "not a network");
  // A sanitizer build of the daemon would hold freed memory back in its quarantine and keep
  // a stack trace for every new allocation site, which reads as growth; without them,
  // resident memory means what it means in a release build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Daemon daemon({"-profiles", dir.file("profiles.conf"), "-weights", dir.file("weights.pb.gz"),
                 "-mgmt-listen", fmt::format("127.0.0.1:{}", mgmt), "-engine-idle-timeout", "0"},
                {"UCI_AUTH_TOKEN=" + kToken, "LC0_SHUTDOWN_TIMEOUT=2s",
                 fmt::format("ASAN_OPTIONS={}{}quarantine_size_mb=0:malloc_context_size=0",
                             asan ? asan : "", asan && *asan ? ":" : "")});
  ASSERT_TRUE(daemon.waitForLog("uci listener active", 2)) << daemon.log();
  ASSERT_TRUE(daemon.waitForLog("management listener active")) << daemon.log();

  // Warm-up: every way of ending on each engine (a quiet session last, so that both engines
  // run), then eight sessions at once, so that every path has run once, the allocator has
  // seen the most sessions that will ever be open together, and every lazily started thread
  // is up.
  int total = 0;
  const int warmCrashes = 2, warmWrongTokens = 2;
  for (unsigned short p : ports) {
    for (Ending e :
         {Ending::kCrash, Ending::kClose, Ending::kReset, Ending::kWrongToken, Ending::kQuit}) {
      ASSERT_TRUE(runSession(p, e)) << "warm-up ending " << static_cast<int>(e);
      ++total;
    }
  }
  {
    std::vector<std::thread> warm;
    std::atomic<int> bad{0};
    for (int t = 0; t < kClients; ++t) {
      warm.emplace_back([&, t] { bad += !runSession(ports[t % 2], Ending::kQuit); });
    }
    for (auto& th : warm) th.join();
    ASSERT_EQ(bad.load(), 0);
    total += kClients;
  }
  ASSERT_TRUE(daemon.waitForLog("connection end", total));
  const ProcessUsage baseline = daemon.usage();
  ASSERT_EQ(baseline.children, 2) << describe(baseline);
  ASSERT_EQ(baseline.zombies, 0) << describe(baseline);

  // One after another, alternating engines.
  std::atomic<int> crashes{warmCrashes}, wrongTokens{warmWrongTokens};
  std::mutex failedMu;
  std::vector<std::string> failed;
  auto run = [&](unsigned short port, Ending e) {
    crashes += e == Ending::kCrash;
    wrongTokens += e == Ending::kWrongToken;
    if (runSession(port, e)) return;
    std::lock_guard lock(failedMu);
    failed.push_back(fmt::format("port {} ending {}", port, static_cast<int>(e)));
  };
  const int sequential = sessions / 2;
  for (int i = 0; i < sequential; ++i) run(ports[i % 2], endingFor(i, crashEvery));
  total += sequential;

  // Eight clients at once, four per engine; each numbers its sessions on its own.
  const int perClient = (sessions - sequential) / kClients;
  {
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < perClient; ++i)
          run(ports[t % 2], endingFor(i * kClients + t, crashEvery));
      });
    }
    for (auto& th : clients) th.join();
  }
  total += perClient * kClients;

  // A last quiet session per engine restarts an engine that crashed last.
  for (unsigned short p : ports) run(p, Ending::kQuit);
  total += 2;

  EXPECT_EQ(failed, std::vector<std::string>{});
  ASSERT_TRUE(daemon.waitForLog("connection end", total, 60s))
      << daemon.countLog("connection end") << " of " << total;

  // Closed sockets and reaped engines are given a moment to settle back to the baseline.
  ProcessUsage after = daemon.usage();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms), after = daemon.usage()) {
    if (after.fds == baseline.fds && after.threads == baseline.threads && after.children == 2 &&
        after.zombies == 0) {
      break;
    }
  }
  EXPECT_EQ(after.fds, baseline.fds) << describe(baseline) << " / " << describe(after);
  EXPECT_EQ(after.threads, baseline.threads) << describe(baseline) << " / " << describe(after);
  EXPECT_EQ(after.children, 2) << describe(after);
  EXPECT_EQ(after.zombies, 0) << describe(after);
  EXPECT_LE(after.rssKiB, baseline.rssKiB + 2048) << describe(baseline) << " / " << describe(after);
  EXPECT_TRUE(daemon.running());

  const std::string log = daemon.log();
  LogTally tally = tallyConnections(log);
  EXPECT_EQ(tally.starts, total);
  EXPECT_EQ(tally.ends, total);
  for (const auto& [remote, counts] : tally.byRemote) {
    EXPECT_EQ(counts.first, counts.second) << remote;
  }
  EXPECT_EQ(daemon.countLog("auth failed"), wrongTokens.load());
  int crashExits = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    crashExits += line.find("engine exited engine=") != std::string::npos &&
                  line.find("err=signal: segmentation fault") != std::string::npos;
  }
  EXPECT_EQ(crashExits, crashes.load());
  EXPECT_EQ(daemon.countLog("engine started"), 2 + crashes.load());
  EXPECT_EQ(log.find(kToken), std::string::npos);

  // Nobody is left in the registry.
  Client q(mgmt);
  q.send("query\n");
  auto reply = q.readToEnd();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("<<<querydone"), std::string::npos);
  EXPECT_EQ(reply->find("Client IP["), std::string::npos) << *reply;

  std::printf("soak: %d sessions (%d engine crashes, %d wrong tokens); %s -> %s\n", total,
              crashes.load(), wrongTokens.load(), describe(baseline).c_str(),
              describe(after).c_str());
}

}  // namespace
}  // namespace corvane
