// A box shared by a team: named users with tokens of their own and lists of engines (the
// users file, its reload on SIGHUP, its errors, `corvane -hash-token`), engines that share
// one port as a pool, the news a waiting client gets with -queue-info, and the hold limit
// (-max-hold) that ends a session holding its engine while others wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/digest.h"
#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

std::string hashOf(std::string_view token) { return sha256Text(sha256(token)); }

std::string usersText(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string text = "# name  token digest  engines\n";
  for (const auto& [name, rest] : lines) text += name + " " + rest + "\n";
  return text;
}

// Who gets in where, with alice on every engine, bob on "b" only, and the single token too.
TEST(Users, EachTokenIsItsUserAndOnlyOnItsEngines) {
  TempDir dir;
  Config cfg = testConfig();
  cfg.authToken = "the-old-shared-token";
  cfg.usersFile = dir.write("users", usersText({{"alice", hashOf("alice-secret-1")},
                                                {"bob", hashOf("bob-secret-2") + " b"}}));
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "a"), fakeEngineSpec({"plain"}, "b")});
  ASSERT_TRUE(log.waitFor("users loaded file=" + cfg.usersFile + " users=2"));
  struct Case {
    const char* what;
    std::size_t engine;
    std::string token;
    std::string user;  // empty: refused
    std::string refusal;
  };
  const Case cases[] = {
      {"alice on a", 0, "alice-secret-1", "alice", ""},
      {"alice on b", 1, "alice-secret-1", "alice", ""},
      {"bob on b", 1, "bob-secret-2", "bob", ""},
      {"bob on a", 0, "bob-secret-2", "", "err=user bob may not use engine a"},
      {"an unknown token", 0, "carol-secret", "", "err=invalid auth line"},
      {"a digest instead of the token", 0, hashOf("alice-secret-1"), "", "err=invalid auth line"},
      {"the single token", 0, "the-old-shared-token", "token", ""},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(bridge.port(c.engine));
    const std::string remote = client.localAddr();
    client.send("AUTH " + c.token + "\nisready\n");
    const std::string engine = c.engine == 0 ? "a" : "b";
    if (c.user.empty()) {
      EXPECT_EQ(client.readToEnd(), "unauthorized\n");
      auto line = log.waitFor("auth failed engine=" + engine + " remote=" + remote);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(c.refusal), std::string::npos) << *line;
    } else {
      EXPECT_TRUE(client.readUntil("readyok"));
      client.send("quit\n");
      EXPECT_TRUE(client.waitClosed());
      const std::string at = "engine=" + engine + " remote=" + remote + " user=" + c.user;
      EXPECT_TRUE(log.waitFor("auth success " + at));
      EXPECT_TRUE(log.waitFor("connection start " + at));
      EXPECT_TRUE(log.waitFor("connection end " + at));
    }
    ASSERT_TRUE(log.waitForCount("connection end", ++ended));
  }
  // The start line waited for the verdict: it comes before it, once per connection.
  EXPECT_EQ(log.count("connection start"), ended);
  auto order = log.matching({"connection start", "auth "});
  for (std::size_t i = 0; i + 1 < order.size(); i += 2) {
    EXPECT_EQ(order[i].rfind("connection start", 0), 0u) << order[i];
  }
  // Neither a token nor a digest reaches the log.
  for (const std::string& line : log.lines()) {
    for (const char* secret : {"secret", "shared-token"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(line.find(hashOf("alice-secret-1").substr(7, 12)), std::string::npos) << line;
  }
  std::map<std::string, UserSessions> users;
  bridge.onIo([&] { users = bridge.server().state.users; });
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users["alice"].sessions, 2u);
  EXPECT_EQ(users["bob"].sessions, 1u);
  EXPECT_EQ(users["token"].sessions, 1u);
  for (const auto& [name, counts] : users) EXPECT_EQ(counts.active, 0) << name;
}

// The real executable: a SIGHUP re-reads the file for new connections while a running
// session goes on; a file that does not parse leaves the loaded one in place, and says why.
TEST(Users, HangupRereadsTheFileForNewConnectionsOnly) {
  TempDir dir;
  const unsigned short port = freePort();
  dir.write("profiles.conf", fmt::format("fake {} {} plain\n", port, fakeEngine()));
  const std::string users = dir.write("users", usersText({{"alice", hashOf("alice-1")}}));
  Daemon daemon({"-profiles", dir.file("profiles.conf"), "-mgmt-listen=", "-engine-idle-timeout",
                 "0", "-users", users});
  ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();
  EXPECT_EQ(daemon.countLog("users loaded file=" + users + " users=1"), 1) << daemon.log();

  Client alice(port);
  alice.send("AUTH alice-1\nisready\n");
  ASSERT_TRUE(alice.readUntil("readyok"));

  dir.write("users", usersText({{"carol", hashOf("carol-3")}, {"dave", hashOf("dave-4")}}));
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.waitForLog("users loaded file=" + users + " users=2")) << daemon.log();
  {
    Client late(port);
    late.send("AUTH alice-1\n");
    EXPECT_EQ(late.readToEnd(), "unauthorized\n");
  }
  Client carol(port);
  carol.send("AUTH carol-3\nisready\n");
  ASSERT_TRUE(daemon.waitForLog("auth success engine=fake")) << daemon.log();
  // Alice's session outlives her line in the file.
  alice.send("isready\n");
  EXPECT_TRUE(alice.readUntil("readyok"));
  alice.send("quit\n");
  EXPECT_TRUE(carol.readUntil("readyok"));
  carol.send("quit\n");
  EXPECT_TRUE(carol.waitClosed());

  dir.write("users", usersText({{"carol", hashOf("carol-3")}, {"erin", "sha256:beef"}}));
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.waitForLog("users reload failed, keeping the loaded users err=users file " +
                                users + ": line 3: the second field must be sha256:"))
      << daemon.log();
  Client again(port);
  again.send("AUTH dave-4\nisready\n");
  EXPECT_TRUE(again.readUntil("readyok"));
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.countLog("dave-4"), 0);
}

TEST(Users, ABadFileAtStartUpIsFatalAndNamesTheLine) {
  TempDir dir;
  const std::string users =
      dir.write("users", "# team\n\nalice " + hashOf("a") + "\nalice " + hashOf("b") + "\n");
  Child run({corvaneBin(), "-listen", "127.0.0.1:0", "-mgmt-listen=", "-users", users});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(10s), 1) << run.output();
  EXPECT_NE(
      run.output().find("users file " + users + ": line 4: user \"alice\" is already on line 3"),
      std::string::npos)
      << run.output();
  EXPECT_EQ(run.output().find("uci listener active"), std::string::npos) << run.output();
}

TEST(Users, HashTokenPrintsTheDigestOfTheTokenOnStandardInput) {
  {
    Child run({corvaneBin(), "-hash-token"});
    ASSERT_TRUE(run.started());
    run.write("  correct horse battery \n");
    run.closeInput();
    EXPECT_EQ(run.finish(10s), 0);
    EXPECT_EQ(run.output(), hashOf("correct horse battery") + "\n");
  }
  {
    Child run({corvaneBin(), "-hash-token"});
    ASSERT_TRUE(run.started());
    run.write(" \n");
    run.closeInput();
    EXPECT_EQ(run.finish(10s), 1);
    EXPECT_NE(run.output().find("no token on standard input"), std::string::npos) << run.output();
  }
}

Config poolConfig() {
  Config cfg = testConfig();
  cfg.pools = true;
  return cfg;
}

// Both engines of the pool share one listener: the table's engines report the same port.
EngineSpec poolMember(const std::string& name) { return fakeEngineSpec({"plain"}, name); }

// A user allowed one engine of a pool waits for that one, even while another is free, and is
// served in arrival order among those who wait for it.
TEST(Pools, AUserWaitsOnlyForTheEnginesOnItsList) {
  TempDir dir;
  Config cfg = poolConfig();
  cfg.usersFile =
      dir.write("users", usersText({{"alice", hashOf("a-1")}, {"bob", hashOf("b-2") + " p1"}}));
  LogCapture log;
  BridgeThread bridge(cfg, {poolMember("p0"), poolMember("p1")});
  ASSERT_EQ(bridge.port(0), bridge.port(1));
  Client first(bridge.port());
  first.send("AUTH a-1\nisready\n");
  ASSERT_TRUE(first.readUntil("readyok"));
  Client second(bridge.port());
  second.send("AUTH a-1\nisready\n");
  ASSERT_TRUE(second.readUntil("readyok"));
  ASSERT_TRUE(log.waitFor("connection start engine=p0+p1"));
  // p0 went to the first, p1 to the second: the first free engine in table order.
  std::vector<SessionInfo> sessions;
  bridge.onIo([&] { sessions = snapshotSessions(bridge.server().state); });
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].engineName, "p0");
  EXPECT_EQ(sessions[1].engineName, "p1");

  Client bob(bridge.port());
  bob.send("AUTH b-2\nisready\n");
  ASSERT_TRUE(log.waitFor("auth success engine=p0+p1 remote=" + bob.localAddr() + " user=bob"));
  const std::string firstRemote = first.localAddr();
  first.send("quit\n");
  ASSERT_TRUE(first.waitClosed());
  EXPECT_TRUE(log.waitFor("connection end engine=p0 remote=" + firstRemote + " user=alice"));
  // p0 is free, but bob may use only p1.
  EXPECT_TRUE(bob.quietFor(300ms));
  Client alice(bridge.port());
  alice.send("AUTH a-1\nisready\n");
  EXPECT_TRUE(alice.readUntil("readyok"));
  second.send("quit\n");
  EXPECT_TRUE(bob.readUntil("readyok"));
  bridge.onIo([&] { sessions = snapshotSessions(bridge.server().state); });
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].engineName, "p1");  // bob's, who came first
  EXPECT_EQ(sessions[1].engineName, "p0");
}

TEST(Pools, ProfileLinesSharingAPortFormOnePoolOnlyWithTheOption) {
  TempDir dir;
  const unsigned short port = freePort();
  const std::string profiles = dir.write(
      "profiles.conf",
      fmt::format("one {} {} plain\ntwo {} {} plain\n", port, fakeEngine(), port, fakeEngine()));
  {
    Child run({corvaneBin(), "-profiles", profiles, "-mgmt-listen="});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(10s), 1) << run.output();
    EXPECT_NE(run.output().find(fmt::format("duplicate port on line 2: \"{}\"", port)),
              std::string::npos)
        << run.output();
  }
  Daemon daemon({"-profiles", profiles, "-mgmt-listen=", "-engine-idle-timeout", "0"},
                {"CORVANE_POOLS=yes"});
  ASSERT_TRUE(daemon.waitForLog("uci listener active", 2)) << daemon.log();
  EXPECT_EQ(daemon.countLog(fmt::format("addr=127.0.0.1:{} ", port)), 2) << daemon.log();
  Client a(port);
  Client b(port);
  a.send("isready\n");
  b.send("isready\n");
  EXPECT_TRUE(a.readUntil("readyok"));
  EXPECT_TRUE(b.readUntil("readyok"));
  EXPECT_TRUE(daemon.waitForLog("engine started engine=one")) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("engine started engine=two")) << daemon.log();
}

Config newsConfig(Duration interval) {
  Config cfg = testConfig();
  cfg.queueInfo = true;
  cfg.queueInfoInterval = interval;
  return cfg;
}

std::string news(const std::string& engine, int ahead) {
  return fmt::format("info string corvane: {} is busy, {} client(s) ahead of you\n", engine, ahead);
}

// Three clients wait behind a fourth: each is told its place when it starts to wait and each
// time it moves up, and the first line after its turn comes is the engine's own.
TEST(QueueInfo, WaitingClientsAreToldHowManyAreAheadUntilTheirTurn) {
  LogCapture log;
  BridgeThread bridge(newsConfig(20ms), {fakeEngineSpec({"plain"}, "sf")});
  Client holder(bridge.port());
  holder.send("isready\n");
  // Served at once: no news, the engine's answer first.
  EXPECT_EQ(holder.readLine(), "readyok\n");
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Client>(bridge.port()));
    waiting.back()->send("isready\n");
    EXPECT_EQ(waiting.back()->readLine(), news("sf", i)) << "client " << i;
  }
  holder.send("quit\n");
  // The first moves up to the engine; the others move up by one.
  EXPECT_EQ(waiting[0]->readLine(), "readyok\n");
  EXPECT_EQ(waiting[1]->readLine(), news("sf", 0));
  EXPECT_EQ(waiting[2]->readLine(), news("sf", 1));
  waiting[0]->send("quit\n");
  EXPECT_EQ(waiting[1]->readLine(), "readyok\n");
  EXPECT_EQ(waiting[2]->readLine(), news("sf", 0));
  // Two waiting, and the first of them leaves without its turn: the other moves up.
  Client fifth(bridge.port());
  EXPECT_EQ(fifth.readLine(), news("sf", 1));
  waiting[2]->reset();
  EXPECT_EQ(fifth.readLine(), news("sf", 0));
  waiting[1]->send("quit\n");
  fifth.send("isready\n");
  EXPECT_EQ(fifth.readLine(), "readyok\n");
}

// The news comes at most once per interval, here the real second: a client that moved up
// twice right after it was told hears the last number only, once the second has passed.
TEST(QueueInfo, NewsComesAtMostOncePerInterval) {
  LogCapture log;
  Config cfg = testConfig();
  cfg.queueInfo = true;
  ASSERT_EQ(cfg.queueInfoInterval, 1s);
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "sf")});
  Client holder(bridge.port());
  holder.send("isready\n");
  ASSERT_EQ(holder.readLine(), "readyok\n");
  Client first(bridge.port());
  ASSERT_EQ(first.readLine(), news("sf", 0));
  Client second(bridge.port());
  ASSERT_EQ(second.readLine(), news("sf", 1));
  Client third(bridge.port());
  ASSERT_EQ(third.readLine(), news("sf", 2));
  first.reset();
  second.reset();
  ASSERT_TRUE(log.waitForCount("connection end", 2));
  // Within the second nothing comes, then the last number, once.
  EXPECT_TRUE(third.quietFor(500ms));
  EXPECT_EQ(third.readLine(2s), news("sf", 0));
  EXPECT_TRUE(third.quietFor(100ms));
}

// Without the option a waiting client hears nothing until its turn, as ever.
TEST(QueueInfo, OffAWaitingClientHearsNothing) {
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"plain"}, "sf")});
  Client holder(bridge.port());
  holder.send("isready\n");
  ASSERT_EQ(holder.readLine(), "readyok\n");
  Client waiting(bridge.port());
  waiting.send("isready\n");
  EXPECT_TRUE(waiting.quietFor(200ms));
  holder.send("quit\n");
  EXPECT_EQ(waiting.readLine(), "readyok\n");
}

Config holdConfig(Duration limit, Duration notice) {
  Config cfg = testConfig();
  cfg.maxHold = limit;
  cfg.holdNotice = notice;
  return cfg;
}

std::string holdWarning(int waiting, const char* seconds) {
  return fmt::format("info string corvane: {} client(s) waiting; this session ends in {} s\n",
                     waiting, seconds);
}

using Clock = std::chrono::steady_clock;

// Two clients wait from the start: the holder hears the warning the notice time before the
// limit, then its search is stopped, its late bestmove relayed, and the session closed; the
// first in line is served next.
TEST(MaxHold, AHolderIsWarnedThenEndedWhileOthersWait) {
  LogCapture log;
  BridgeThread bridge(holdConfig(700ms, 300ms), {fakeEngineSpec({"late-bestmove=20"}, "sf")});
  Client holder(bridge.port());
  const auto began = Clock::now();
  holder.send("isready\ngo infinite\n");
  ASSERT_EQ(holder.readLine(), "readyok\n");
  ASSERT_EQ(holder.readLine(), "info depth 1 score cp 20 pv e2e4\n");
  Client first(bridge.port());
  first.send("isready\n");
  Client second(bridge.port());
  second.send("isready\n");
  ASSERT_TRUE(log.waitForCount("connection start engine=sf", 3));

  EXPECT_EQ(holder.readLine(3s), holdWarning(2, "0.3"));
  const auto warned = Clock::now();
  EXPECT_GE(warned - began, 400ms);
  // The search the holder left running ends as at a quit: its last lines, then the close.
  EXPECT_EQ(holder.readLine(3s), "info depth 9 score cp 31 pv e2e4 e7e5\n");
  EXPECT_EQ(holder.readLine(), "bestmove e2e4 ponder e7e5\n");
  EXPECT_TRUE(holder.waitClosed());
  EXPECT_GE(Clock::now() - warned, 250ms);
  EXPECT_EQ(first.readLine(), "readyok\n");
  EXPECT_TRUE(second.quietFor(100ms));
  // The last in line leaves, so that no engine starts for it while the test ends.
  const std::string secondRemote = second.localAddr();
  second.reset();
  ASSERT_TRUE(log.waitFor("connection end engine=sf remote=" + secondRemote));
  auto reached = log.waitFor("hold limit reached engine=sf remote=");
  ASSERT_TRUE(reached);
  EXPECT_NE(reached->find(" waiting=2"), std::string::npos) << *reached;
  EXPECT_EQ(log.count("hold limit warning engine=sf"), 1);
  EXPECT_EQ(log.count("engine started"), 1);
  EXPECT_EQ(log.count("failed"), 0);
}

// Nobody waits: the holder keeps its engine past the limit. A client that starts to wait then
// brings the warning at once and the end the notice time later, unless it leaves first (by a
// reset, or by closing its connection behind a line it sent); the next one starts the count
// again.
TEST(MaxHold, OnlyAWaitingClientEndsAHoldPastTheLimit) {
  LogCapture log;
  BridgeThread bridge(holdConfig(400ms, 60s), {fakeEngineSpec({"plain"}, "sf")});
  Client holder(bridge.port());
  holder.send("isready\ngo infinite\n");
  ASSERT_EQ(holder.readLine(), "readyok\n");
  ASSERT_EQ(holder.readLine(), "info depth 1 score cp 20 pv e2e4\n");
  EXPECT_TRUE(holder.quietFor(700ms));

  struct Way {
    const char* what;
    void (*leave)(Client&);  // none: it stays
  } ways[] = {
      {"the waiting client resets", [](Client& c) { c.reset(); }},
      {"the waiting client closes behind its line", [](Client& c) { c.close(); }},
      {"the waiting client stays", nullptr},
  };
  int left = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const bool stays = way.leave == nullptr;
    auto waiter = std::make_unique<Client>(bridge.port());
    waiter->send("isready\n");
    const auto joined = Clock::now();
    // The notice is the limit itself, below the minute.
    EXPECT_EQ(holder.readLine(), holdWarning(1, "0.4"));
    EXPECT_LT(Clock::now() - joined, 300ms);
    if (!stays) {
      way.leave(*waiter);
      ASSERT_TRUE(log.waitForCount("connection end engine=sf", ++left));
      EXPECT_TRUE(holder.quietFor(700ms));
      holder.send("isready\n");
      EXPECT_EQ(holder.readLine(), "readyok\n");
      continue;
    }
    EXPECT_EQ(holder.readLine(3s), "bestmove e2e4\n");
    EXPECT_TRUE(holder.waitClosed());
    EXPECT_GE(Clock::now() - joined, 350ms);
    EXPECT_EQ(waiter->readLine(), "readyok\n");
  }
  EXPECT_EQ(log.count("hold limit warning engine=sf"), 3);
  EXPECT_EQ(log.count("hold limit reached engine=sf"), 1);
}

// Without the option a session is never cut, however long others wait.
TEST(MaxHold, OffAHolderKeepsItsEngine) {
  BridgeThread bridge(holdConfig(Duration::zero(), 100ms), {fakeEngineSpec({"plain"}, "sf")});
  Client holder(bridge.port());
  holder.send("isready\ngo infinite\n");
  ASSERT_EQ(holder.readLine(), "readyok\n");
  ASSERT_EQ(holder.readLine(), "info depth 1 score cp 20 pv e2e4\n");
  Client waiter(bridge.port());
  waiter.send("isready\n");
  EXPECT_TRUE(holder.quietFor(500ms));
  EXPECT_TRUE(waiter.quietFor(10ms));
  holder.send("stop\nquit\n");
  EXPECT_EQ(holder.readLine(), "bestmove e2e4\n");
  EXPECT_EQ(waiter.readLine(), "readyok\n");
}

}  // namespace
}  // namespace corvane
