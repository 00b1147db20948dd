// What a hostile or careless peer must never get out of the bridge: the session token (in the
// log or through the time a comparison takes), unbounded memory through endless lines, more
// than one 1024-byte read on the management port, or a share of the daemon's descriptors,
// signal settings or environment beyond what an engine is given.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "session/session.h"
#include "testing/daemon.h"
#include "testing/harness.h"
#include "testing/memory.h"
#include "testing/sanitizer.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Token, NeverReachesTheLogOnSuccessOrFailure) {
  const std::string token = "Zq7-secret-4d1e9b";
  Config cfg = testConfig();
  cfg.authToken = token;
  cfg.authWait = 500ms;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});

  // Near misses carry most of the secret; none of them may be echoed either.
  const std::vector<std::string> wrong = {
      token.substr(0, token.size() - 1),
      token + "x",
      "zq7-secret-4d1e9b",
      token.substr(1),
      "",
      token.substr(0, 4),
      token + token,
      std::string(70000, 'Z'),
  };
  for (const std::string& w : wrong) {
    Client c(bridge.port());
    c.send("AUTH " + w + "\n");
    EXPECT_EQ(c.readToEnd(), "unauthorized\n") << w.substr(0, 40);
  }
  {
    Client c(bridge.port());
    c.send("AUTH " + token + "\nisready\n");
    EXPECT_TRUE(c.readUntil("readyok"));
    c.send("quit\n");
    EXPECT_TRUE(c.waitClosed());
  }
  ASSERT_TRUE(log.waitForCount("connection end", static_cast<int>(wrong.size()) + 1));
  EXPECT_EQ(log.count("auth failed"), static_cast<int>(wrong.size()));
  EXPECT_EQ(log.count("auth success"), 1);
  // No line holds the token, a near miss, or even the secret's middle.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("ZZZZ"), std::string::npos) << line.substr(0, 80);
  }
}

TEST(Token, ComparisonAnswersOnlyForTheWholeToken) {
  struct Case {
    std::string given, expected;
    bool equal;
  } cases[] = {
      {"AUTH abc", "AUTH abc", true},
      {"AUTH abd", "AUTH abc", false},
      {"AUTH ab", "AUTH abc", false},
      {"AUTH abcd", "AUTH abc", false},
      {"", "AUTH abc", false},
      {"", "", true},
      {"x", "", false},
      {std::string("AUTH a\0c", 8), "AUTH abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.given, c.expected), c.equal) << c.given;
  }
}

// The time of a rejection does not tell how much of the token was right, nor its length:
// a mismatch in the first byte, one in the last byte and wrong lengths all take as long as
// a full match. Medians of many batches are compared, with a generous factor, so that a
// busy machine does not make the test fail; an early exit would be thousands of times
// faster for a first-byte mismatch.
TEST(Token, RejectionsTakeTheSameTimeWhateverTheirLengthOrFirstWrongByte) {
  const std::string expected(4096, 'k');
  std::string lastWrong = expected;
  lastWrong.back() = 'x';
  std::string firstWrong = expected;
  firstWrong.front() = 'x';
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"match", expected},
      {"first byte wrong", firstWrong},
      {"last byte wrong", lastWrong},
      {"empty", ""},
      {"one byte", "k"},
      {"one short", expected.substr(1)},
      {"one long", expected + "k"},
      {"four times as long", expected + expected + expected + expected},
  };
  constexpr int kBatches = 41, kCalls = 200;
  std::vector<std::vector<double>> samples(probes.size());
  volatile int sink = 0;
  for (int b = 0; b < kBatches; ++b) {
    // Interleaved, so a burst of load hits every probe alike.
    for (std::size_t p = 0; p < probes.size(); ++p) {
      auto began = Clock::now();
      for (int i = 0; i < kCalls; ++i) sink = sink + constantTimeEquals(probes[p].second, expected);
      samples[p].push_back(std::chrono::duration<double, std::nano>(Clock::now() - began).count());
    }
  }
  std::vector<double> medians;
  for (auto& s : samples) {
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    medians.push_back(s[s.size() / 2]);
  }
  const double fastest = *std::min_element(medians.begin(), medians.end());
  const double slowest = *std::max_element(medians.begin(), medians.end());
  for (std::size_t p = 0; p < probes.size(); ++p) {
    EXPECT_LT(medians[p], 3 * fastest) << probes[p].first << ": " << medians[p] / kCalls
                                       << " ns against " << fastest / kCalls << " ns";
  }
  EXPECT_LT(slowest, 3 * fastest);
  EXPECT_EQ(sink, kBatches * kCalls);  // only the full match counts
}

// Lines without an end, from the client or from the engine, stop being read at the 1 MiB
// limit: the bridge holds at most a line's worth of buffer per direction, however much
// more the peer has to send.
TEST(Limits, EndlessLinesFromEitherSideKeepMemoryBounded) {
  LogCapture log;
  Config cfg = testConfig();
  // The engine's line must reach the limit before its handshake gives up on it, which would
  // stop the engine first: room for a starved engine on a loaded machine.
  cfg.readyWait = std::chrono::seconds(30);
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "client-side"),
                            fakeEngineSpec({"long-line=67108864"}, "engine-side")});
  const std::size_t heapBefore = heapInUse();

  // 64 MiB on one line from the client: the bridge stops reading it and closes.
  {
    Client c(bridge.port(0));
    c.send("isready\n");
    ASSERT_TRUE(c.readUntil("readyok"));
    const std::string chunk(1 << 20, 'y');
    std::size_t sent = 0;
    while (sent < (64u << 20)) {
      pollfd p{c.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 2000) != 1) break;  // the bridge neither reads nor closes
      ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, 32u << 20) << "the bridge kept reading an endless line";
    EXPECT_TRUE(c.waitClosed(10s));
  }
  auto ended = log.waitFor("input copy ended engine=client-side");
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->find("line longer than 1048575 bytes"), std::string::npos) << *ended;

  // 64 MiB on one line from the engine: reading its output stops, the process stays.
  {
    Client c(bridge.port(1));
    ASSERT_TRUE(log.waitFor("stdout scan error engine=engine-side", 30s));
    EXPECT_TRUE(processAlive(bridge.enginePid(1)));
  }
  const long grown = static_cast<long>(heapInUse() - heapBefore) / 1024;
  EXPECT_LT(grown, 16 * 1024) << "the heap grew by " << grown << " KiB";
}

// An engine that prints lines of 1 MiB without end, to a client that reads slowly: the
// engine's output queue holds a few megabytes of them, not a thousand lines' worth, so the
// daemon stays small however long the engine goes on; and the lines still arrive whole and
// in order, since the engine is held back rather than cut short.
TEST(Limits, EngineFloodOfMegabyteLinesToASlowClientKeepsTheDaemonSmall) {
#if defined(CORVANE_TESTING_ASAN)
  GTEST_SKIP() << "AddressSanitizer keeps freed blocks in quarantine and maps shadow memory, so "
                  "the resident size does not show what the daemon holds";
#endif
  constexpr long kBoundKiB = 32 * 1024;
  constexpr std::size_t kLine = 1 << 20;  // with its line feed: the longest line there is
  TempDir dir;
  const unsigned short port = freePort();
  dir.write("profiles.conf", fmt::format("flood {} {} plain\n", port, fakeEngine()));
  Daemon daemon(
      {"-profiles", dir.file("profiles.conf"), "-mgmt-listen", "", "-engine-idle-timeout", "0"});
  ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();
  Client c(port);
  c.send("isready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  c.send(fmt::format("fake flood {}\n", kLine - 1));

  // About 5 MiB/s, far slower than the engine prints, for three seconds.
  long peak = 0;
  long next = 1;
  std::string pending, wrong;
  std::vector<char> buf(256 * 1024);
  for (auto end = Clock::now() + 3s; Clock::now() < end && peak < kBoundKiB && wrong.empty();) {
    std::this_thread::sleep_for(50ms);  // the pace of a slow client
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; ++next) {
      std::string head = fmt::format("flood {} x", next);
      if (lf + 1 != kLine || pending.compare(0, head.size(), head) != 0) {
        wrong = pending.substr(0, 40);
      }
      pending.erase(0, lf + 1);
    }
    peak = std::max(peak, daemon.usage().rssKiB);
  }
  const ProcessUsage u = daemon.usage();
  EXPECT_EQ(wrong, "") << "where line " << next << " was due";
  EXPECT_GE(next, 5) << "the client got too little to show anything";
  EXPECT_LT(std::max(peak, u.peakRssKiB), kBoundKiB)
      << "resident " << peak << " KiB, peak " << u.peakRssKiB << " KiB";
}

// The management port reads once, at most 1024 bytes: a command cut at that boundary is
// judged by the bytes before it, the rest is never read, and the connection closes.
TEST(Limits, ManagementReadStopsAt1024Bytes) {
  LogCapture log;
  Config cfg = testConfig();
  cfg.mgmtListen = "127.0.0.1:0";
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
  struct Case {
    std::string sent;
    std::string reply;  // beginning of the reply
    std::string logged;
  } cases[] = {
      // "query" and padding fill exactly 1024 bytes; the 3976 bytes behind would spoil it.
      {"query" + std::string(1019, ' ') + std::string(3976, 'X'), "\n===== Engine Table",
       "management query served"},
      // "scan" and padding fill the read; the "query" behind it is never read.
      {"scan" + std::string(4991, ' ') + "query", "ZEV_A64DED_127.0.0.1_0_fake\nscanisdone\n",
       "management scan served"},
      // "scan" straddles the boundary: only "sc" is read.
      {std::string(1022, ' ') + "scan" + std::string(3974, ' '), "unsupported\n",
       "management unknown command remote=127.0.0.1:"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.sent.size(), 5000u);
    Client client(bridge.mgmtPort());
    client.send(c.sent);
    auto reply = client.readToEnd();
    ASSERT_TRUE(reply) << "the connection stayed open";
    EXPECT_EQ(reply->rfind(c.reply, 0), 0u) << reply->substr(0, 60);
    EXPECT_TRUE(log.waitFor(c.logged));
  }
  EXPECT_TRUE(log.waitFor("cmd=\"sc\""));
}

// The real daemon, with listeners, a management port, connected clients and a running
// engine: a second engine started now inherits none of those descriptors, gets every signal
// back at its default with an empty mask (the daemon ignores SIGPIPE), and sees the
// daemon's environment.
TEST(EngineIsolation, EngineGetsOnlyItsPipesDefaultSignalsAndTheDaemonEnvironment) {
  TempDir dir;
  const unsigned short ports[2] = {freePort(), freePort()};
  dir.write("profiles.conf",
            fmt::format("first {} {} plain\nsecond {} {} env=CORVANE_ISOLATION_PROBE\n", ports[0],
                        fakeEngine(), ports[1], fakeEngine()));
  const unsigned short mgmt = freePort();
  Daemon daemon({"-profiles", dir.file("profiles.conf"), "-mgmt-listen",
                 fmt::format("127.0.0.1:{}", mgmt), "-engine-idle-timeout", "0"},
                {"CORVANE_ISOLATION_PROBE=daemon-side value"});
  ASSERT_TRUE(daemon.waitForLog("uci listener active", 2)) << daemon.log();

  Client busy(ports[0]);
  busy.send("isready\n");
  ASSERT_TRUE(busy.readUntil("readyok"));
  Client waiting(ports[0]);  // queued behind `busy`, its socket open in the daemon
  Client silentMgmt(mgmt);   // no command yet: its socket is open in the daemon too
  ASSERT_TRUE(daemon.waitForLog("connection start", 2));

  Client probe(ports[1]);
  probe.send("fake selfcheck\n");
  std::vector<std::string> check;
  for (std::size_t i = 0; i < kIsolatedEngineSelfcheck.size(); ++i) {
    std::string line = probe.readLine().value_or("<none>\n");
    check.push_back(line.substr(0, line.size() - 1));
  }
  EXPECT_EQ(check, kIsolatedEngineSelfcheck);
  EXPECT_EQ(probe.readLine(), "env CORVANE_ISOLATION_PROBE=daemon-side value\n");
}

// The session token is read once, at start-up, and stays in the daemon: an engine does not
// inherit the variable that holds it, whatever its name, while every other variable still
// reaches it.
TEST(EngineIsolation, TokenVariableIsKeptFromTheEngineAndTheRestInherited) {
  struct Case {
    std::vector<std::string> args;
    std::string tokenVar, otherVar;
  } cases[] = {
      {{}, "UCI_AUTH_TOKEN", "CORVANE_ISOLATION_PROBE"},
      {{"-auth-token-env", "CORVANE_OWN_TOKEN"}, "CORVANE_OWN_TOKEN", "UCI_AUTH_TOKEN"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const unsigned short port = freePort();
    dir.write("profiles.conf", fmt::format("probe {} {} env={} env={}\n", port, fakeEngine(),
                                           c.tokenVar, c.otherVar));
    std::vector<std::string> args = {"-profiles", dir.file("profiles.conf"), "-mgmt-listen", "",
                                     "-engine-idle-timeout", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Daemon daemon(args, {c.tokenVar + "= Zq7-secret-4d1e9b ", c.otherVar + "=inherited value"});
    ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();

    Client probe(port);
    probe.send("AUTH Zq7-secret-4d1e9b\nfake selfcheck\n");
    EXPECT_TRUE(probe.readUntil("sigblk 0000000000000000")) << c.tokenVar;
    EXPECT_EQ(probe.readLine(), "env " + c.tokenVar + " unset\n");
    EXPECT_EQ(probe.readLine(), "env " + c.otherVar + "=inherited value\n");
    EXPECT_EQ(daemon.countLog("auth success"), 1) << daemon.log();
    EXPECT_EQ(daemon.log().find("secret"), std::string::npos) << daemon.log();
  }
}

}  // namespace
}  // namespace corvane
