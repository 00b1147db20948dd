// End-to-end tests of client sessions against the fake engine, with the bridge running
// in-process on an io thread of its own and clients on blocking sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "session/session.h"
#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

const std::string kHandshake = "stop\nisready\n";

struct Bridge {
  explicit Bridge(std::vector<std::string> modes, Config cfg = testConfig())
      : bridge(cfg, {fakeEngineSpec(std::move(modes))}) {}
  EngineRuntime& rt() { return *bridge.server().runtimes.at(0); }
  std::int64_t lastInput() {
    std::int64_t v = 0;
    bridge.onIo([&] { v = rt().lastInputNS; });
    return v;
  }
  void setLastInput(std::int64_t v) {
    bridge.onIo([&] { rt().lastInputNS = v; });
  }
  LogCapture log;
  BridgeThread bridge;
};

TEST(Session, ClientTalksUciAndTwoSessionsShareOneProcess) {
  Bridge b({"plain"});
  int pid = -1;
  for (int i = 0; i < 2; ++i) {
    Client c(b.bridge.port());
    c.send("uci\n");
    EXPECT_EQ(c.readLine(), "id name FakeEngine 1.0\n");
    EXPECT_TRUE(c.readUntil("uciok"));
    c.send("isready\ngo depth 1\n");
    EXPECT_TRUE(c.readUntil("readyok"));
    EXPECT_TRUE(c.readUntil("bestmove e2e4"));
    c.send("quit\n");
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(b.log.waitForCount("connection end", i + 1));
    if (i == 0) pid = b.bridge.enginePid();
  }
  EXPECT_EQ(b.log.count("engine started"), 1);
  EXPECT_EQ(b.bridge.enginePid(), pid);
  EXPECT_TRUE(processAlive(pid));
}

// What the engine receives for what the client sends, and whether the input clock moves.
TEST(Session, ClientBytesReachTheEngineExceptQuit) {
  struct Case {
    std::string sent;
    std::string received;
    bool stamps;
    bool endsInput;  // the client ends its sending direction after the bytes
  } cases[] = {
      {"position startpos\n", "position startpos\n", true, true},
      {"quit\n", "", true, false},
      {"quit\r\n", "", true, false},
      {" \tquit \t\n", "", true, false},
      {"QUIT\n", "QUIT\n", true, true},
      {"quit now\n", "quit now\n", true, true},
      {"\n", "\n", false, true},
      {"\r\n", "\r\n", false, true},
      {" \t \n", " \t \n", false, true},
      {"isready", "isready", true, true},
      {"quit\nucinewgame\n", "", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // ignore-quit: "quit now" is the engine's business, and must not end it here.
    Bridge b({"record=" + dir.file("in"), "ignore-quit"});
    Client client(b.bridge.port());
    client.send("isready\n");
    ASSERT_TRUE(client.readUntil("readyok"));
    b.setLastInput(1);
    client.send(c.sent);
    if (c.endsInput) client.shutdownWrite();
    ASSERT_TRUE(b.log.waitFor("connection end")) << c.sent;
    // A line the client left unfinished is ended before the handshake, so "stop" never
    // becomes part of it.
    std::string after = !c.received.empty() && c.received.back() != '\n' ? "\n" : "";
    EXPECT_EQ(dir.read("in"), kHandshake + "isready\n" + c.received + after + kHandshake)
        << ::testing::PrintToString(c.sent);
    EXPECT_EQ(b.lastInput() != 1, c.stamps) << ::testing::PrintToString(c.sent);
    EXPECT_EQ(b.log.count("session ended"), 0) << ::testing::PrintToString(c.sent);
    EXPECT_EQ(b.log.count("input copy ended"), 0) << ::testing::PrintToString(c.sent);
  }
}

TEST(Session, IdentityRewriteUsesTheLocalAddressOfTheConnection) {
  Config cfg = testConfig();
  cfg.rewriteIDName = true;
  cfg.idNameSeparator = "##";
  Bridge b({"plain"}, cfg);
  Client c(b.bridge.port());
  c.send("uci\n");
  EXPECT_EQ(c.readLine(),
            fmt::format("id name ZEV_A64DED_127.0.0.1_0_fake##FakeEngine 1.0\n"));
  EXPECT_EQ(c.readLine(), "id author corvane tests\n");
}

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    cfg = testConfig();
    cfg.authToken = "s3cret-T0ken";
    cfg.authWait = 1s;
  }
  Config cfg;
};

TEST_F(AuthTest, RightTokenIsAcceptedWithWhiteSpaceAndCrlf) {
  // The last one is as long as an AUTH line may be: 4096 bytes with its line feed.
  const std::string longest = std::string(4096 - 18, ' ') + "AUTH s3cret-T0ken\n";
  ASSERT_EQ(longest.size(), kAuthLineLimit);
  for (const std::string& line :
       std::vector<std::string>{"AUTH s3cret-T0ken\n", " \tAUTH s3cret-T0ken  \r\n", longest}) {
    TempDir dir;
    Bridge b({"record=" + dir.file("in")}, cfg);
    Client c(b.bridge.port());
    c.send(line + "uci\n");  // the uci line comes in the same packet
    EXPECT_TRUE(c.readUntil("uciok")) << line.size();
    c.send("quit\n");
    ASSERT_TRUE(b.log.waitFor("connection end"));
    EXPECT_EQ(dir.read("in"), kHandshake + "uci\n" + kHandshake);
    EXPECT_EQ(b.log.matching({"connection start", "auth success", "engine started",
                              "connection end"}).size(), 4u);
  }
}

TEST_F(AuthTest, WrongLinesAreRejectedWithUnauthorized) {
  struct Case {
    std::string sent;
    bool closeAfter;
    std::string err;
  } cases[] = {
      {"auth s3cret-T0ken\n", false, "err=invalid auth line"},
      {"AUTH  s3cret-T0ken\n", false, "err=invalid auth line"},
      {"AUTH s3cret-T0ken x\n", false, "err=invalid auth line"},
      {"AUTH s3cret-T0kex\n", false, "err=invalid auth line"},
      {"AUTH s3cret-T0ken\n", false, ""},  // control: accepted
      {"", false, "err=failed reading auth line: read tcp "},
      {"AUTH s3cret-T0ken", true, "err=failed reading auth line: EOF"},
      // One byte over the limit, and far over it without a line feed: a client that has not
      // authenticated never makes the bridge buffer more than the limit.
      {std::string(4097 - 18, ' ') + "AUTH s3cret-T0ken\n", false,
       "err=failed reading auth line: line longer than 4095 bytes"},
      {"AUTH " + std::string(1 << 20, 'x'), false,
       "err=failed reading auth line: line longer than 4095 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Bridge b({"record=" + dir.file("in")}, cfg);
    Client client(b.bridge.port());
    client.send(c.sent);
    if (c.closeAfter) client.shutdownWrite();
    if (c.err.empty()) {
      client.send("isready\n");
      EXPECT_TRUE(client.readUntil("readyok"));
      continue;
    }
    EXPECT_EQ(client.readToEnd(), "unauthorized\n") << c.sent.substr(0, 40);
    auto line = b.log.waitFor("auth failed");
    ASSERT_TRUE(line) << c.sent;
    EXPECT_NE(line->find(c.err), std::string::npos) << *line;
    ASSERT_TRUE(b.log.waitFor("connection end"));
    // The engine is never touched, and the token is never logged.
    EXPECT_EQ(b.log.count("engine started"), 0);
    for (const auto& l : b.log.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

// A token meant for some bridge has no business in an engine's input (or its log file).
TEST(Session, WithoutATokenAnAuthLineStaysOutOfTheEngine) {
  TempDir dir;
  Bridge b({"record=" + dir.file("in")});
  Client c(b.bridge.port());
  c.send("AUTH x\nquit\n");
  ASSERT_TRUE(b.log.waitFor("connection end"));
  EXPECT_EQ(dir.read("in"), kHandshake + kHandshake);
}

TEST(Session, SecondClientWaitsItsTurnAndItsLinesFollowInOrder) {
  TempDir dir;
  Bridge b({"record=" + dir.file("in")});
  Client first(b.bridge.port());
  first.send("isready\n");
  ASSERT_TRUE(first.readUntil("readyok"));
  Client second(b.bridge.port());
  ASSERT_TRUE(b.log.waitForCount("connection start", 2));
  second.send("position startpos\nisready\n");
  EXPECT_TRUE(second.quietFor(300ms));
  std::int64_t active = -1;
  b.bridge.onIo([&] { active = b.bridge.server().state.activeSessions; });
  EXPECT_EQ(active, 2);
  first.send("quit\n");
  EXPECT_TRUE(second.readUntil("readyok"));
  second.send("quit\n");
  ASSERT_TRUE(b.log.waitForCount("connection end", 2));
  EXPECT_EQ(dir.read("in"), kHandshake + "isready\n" + kHandshake + kHandshake +
                                "position startpos\nisready\n" + kHandshake);
}

// Clients that give up while they wait for a busy engine leave the line at once: the query
// lists them no more, and the engine never gets a handshake on their behalf. A client that
// sent a line and then closed its sending side stays: its line is delivered at its turn.
TEST(Session, WaitingClientsThatLeaveAreGoneAtOnce) {
  TempDir dir;
  Config cfg = testConfig();
  cfg.mgmtListen = "127.0.0.1:0";
  Bridge b({"record=" + dir.file("in")}, cfg);
  auto countLine = [&](const std::string& needle) {
    Client m(b.bridge.mgmtPort());
    m.send("query\n");
    std::string reply = m.readToEnd().value_or("");
    int n = 0;
    for (std::size_t at = reply.find(needle); at != std::string::npos;
         at = reply.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  Client holder(b.bridge.port());
  holder.send("isready\n");
  ASSERT_TRUE(holder.readUntil("readyok"));
  {
    std::vector<std::unique_ptr<Client>> leaving;
    for (int i = 0; i < 50; ++i) leaving.push_back(std::make_unique<Client>(b.bridge.port()));
    ASSERT_TRUE(b.log.waitForCount("connection start", 51));
    for (int i = 0; i < 50; ++i) {
      if (i % 2) leaving[i]->reset();
      else leaving[i]->close();
    }
  }
  Client patient(b.bridge.port());
  patient.send("fake print patient\n");
  patient.shutdownWrite();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.log.waitForCount("connection end", 50));
  auto gone = std::chrono::steady_clock::now() - began;
  // At once, not at their turn: the holder still has the engine. The bound only leaves room
  // for a loaded machine.
  EXPECT_LT(gone, 3s);
  EXPECT_EQ(countLine("Client IP["), 2);  // the holder and the patient one

  holder.send("quit\n");
  EXPECT_TRUE(holder.waitClosed());
  // The patient client's line reaches the engine at its turn, after one handshake; its end of
  // input then ends its session.
  EXPECT_TRUE(patient.waitClosed());
  ASSERT_TRUE(b.log.waitForCount("connection end", 52));
  Client next(b.bridge.port());
  next.send("isready\n");
  EXPECT_TRUE(next.readUntil("readyok", 2s));
  EXPECT_EQ(dir.read("in"), kHandshake + "isready\n" + kHandshake + kHandshake +
                                "fake print patient\n" + kHandshake + kHandshake + "isready\n");
  EXPECT_EQ(b.log.count("engine started"), 1);
}

// A client that waits for a busy engine, sends its lines and then closes its connection
// leaves the line at once (within a second when it sent more than the bridge takes in while
// it waits), and the client behind it moves up; one that closes only its sending side keeps
// its place and gets its lines answered at its turn, all of them and in order. The bridge
// tells the two apart by an urgent byte, which the client sees as urgent data only, never in
// its stream.
TEST(Session, AWaitingClientThatClosesLeavesAtOnceAndOneThatHalfClosesKeepsItsPlace) {
  std::string many, manyAnswers;
  for (int i = 0; many.size() <= 2 * 4096; ++i) {
    many += fmt::format("fake print waiting line {}\n", i);
    manyAnswers += fmt::format("waiting line {}\n", i);
  }
  struct Case {
    std::string what;
    std::string lines;
    void (*end)(Client&);
    bool stays;
    bool probed;          // the bridge had to ask which way the client closed
    std::string answers;  // what a client that stays reads to the end
  } cases[] = {
      {"closes after a line", "fake print early\n", [](Client& c) { c.close(); }, false, false, ""},
      {"resets after a line", "fake print early\n", [](Client& c) { c.reset(); }, false, false, ""},
      {"closes its sending side after a line", "fake print early\n",
       [](Client& c) { c.shutdownWrite(); }, true, true, "early\n"},
      // More than the bridge takes in: the end of input behind the rest, still in the socket,
      // shows in the connection's state.
      {"closes after many lines", many, [](Client& c) { c.close(); }, false, false, ""},
      {"closes its sending side after many lines", many, [](Client& c) { c.shutdownWrite(); }, true,
       true, manyAnswers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Bridge b({"record=" + dir.file("in")});
    Client holder(b.bridge.port());
    holder.send("isready\n");
    ASSERT_TRUE(holder.readUntil("readyok"));
    Client waiting(b.bridge.port());
    ASSERT_TRUE(b.log.waitForCount("connection start", 2));
    Client behind(b.bridge.port());
    behind.send("isready\n");
    ASSERT_TRUE(b.log.waitForCount("connection start", 3));
    const std::string remote = waiting.localAddr();
    waiting.send(c.lines);
    const int fd = waiting.fd();
    c.end(waiting);
    if (c.stays) {
      if (c.probed) {
        EXPECT_TRUE(urgentArrives(fd, 5s));
      }
      EXPECT_TRUE(waiting.quietFor(200ms));
      EXPECT_EQ(b.log.count("connection end"), 0);
    } else {
      // At once, not at its turn: the holder still has the engine.
      EXPECT_TRUE(b.log.waitFor("connection end engine=fake remote=" + remote));
      holder.send("isready\n");
      EXPECT_TRUE(holder.readUntil("readyok"));
    }
    holder.send("quit\n");
    std::string waitingInput;
    if (c.stays) {
      EXPECT_EQ(waiting.readToEnd(), c.answers);
      waitingInput = c.lines + kHandshake + kHandshake;
    }
    EXPECT_TRUE(behind.readUntil("readyok"));
    behind.send("quit\n");
    ASSERT_TRUE(b.log.waitForCount("connection end", 3));
    EXPECT_EQ(dir.read("in"), kHandshake + "isready\n" + (c.stays ? "" : "isready\n") + kHandshake +
                                  kHandshake + waitingInput + "isready\n" + kHandshake);
  }
}

// Forty clients wait for a busy engine and each ends its part its own way, in an order the
// seed picks (CORVANE_WAITING_SEED gives another): with or without lines, closing, resetting,
// closing its sending side, sending more than the bridge takes in meanwhile, or a quit. While
// the holder keeps the engine, exactly those that closed or reset have left; each of the
// others then reads exactly the answers to its own lines, and the engine gets their lines,
// tagged with whose they are, in the order the clients came, and none of the others'.
TEST(Session, WaitingClientsLeavingEveryWayInAnyOrderKeepTheLineWhole) {
  const char* env = std::getenv("CORVANE_WAITING_SEED");
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261218u;
  SCOPED_TRACE(fmt::format("CORVANE_WAITING_SEED={}", seed));
  std::mt19937 rng(seed);
  enum class End { Close, Reset, HalfClose, Quit };
  struct Waiter {
    std::unique_ptr<Client> client;
    std::vector<std::string> tags;  // "fake print TAG" lines sent
    End end = End::Close;
    bool stays = false;
  };
  TempDir dir;
  Bridge b({"record=" + dir.file("in")});
  Client holder(b.bridge.port());
  holder.send("isready\n");
  ASSERT_TRUE(holder.readUntil("readyok"));
  constexpr int kWaiters = 40;
  std::vector<Waiter> waiters(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    Waiter& w = waiters[i];
    w.client = std::make_unique<Client>(b.bridge.port());
    w.end = static_cast<End>(rng() % 4);
    // No line, a few, or more than the 4 KiB the bridge takes in while a client waits.
    const int lines = std::vector<int>{0, 1, 3, 200}[rng() % 4];
    for (int k = 0; k < lines; ++k) w.tags.push_back(fmt::format("waiter-{}-line-{}", i, k));
    // Without lines the end of input is a client that has gone, however it came.
    w.stays = (w.end == End::HalfClose || w.end == End::Quit) && !w.tags.empty();
    if (w.end == End::Quit) w.stays = true;
  }
  ASSERT_TRUE(b.log.waitForCount("connection start", kWaiters + 1));
  // Each client's lines, then its end, interleaved with the others' in the seed's order.
  std::vector<int> steps;
  for (int i = 0; i < kWaiters; ++i) steps.insert(steps.end(), {i, i});
  std::shuffle(steps.begin(), steps.end(), rng);
  std::vector<bool> sent(kWaiters, false);
  for (int i : steps) {
    Waiter& w = waiters[i];
    if (!sent[i]) {
      sent[i] = true;
      std::string text;
      for (const std::string& tag : w.tags) text += "fake print " + tag + "\n";
      if (!text.empty()) w.client->send(text);
      continue;
    }
    switch (w.end) {
      case End::Close:
        w.client->close();
        break;
      case End::Reset:
        w.client->reset();
        break;
      case End::HalfClose:
        w.client->shutdownWrite();
        break;
      case End::Quit:
        w.client->send("quit\n");
        break;
    }
  }
  const int leaving = static_cast<int>(
      std::count_if(waiters.begin(), waiters.end(), [](const Waiter& w) { return !w.stays; }));
  ASSERT_TRUE(b.log.waitForCount("connection end", leaving));
  holder.send("isready\n");
  ASSERT_TRUE(holder.readUntil("readyok"));
  EXPECT_EQ(b.log.count("connection end"), leaving);

  holder.send("quit\n");
  std::vector<std::string> expectedPrints;
  for (Waiter& w : waiters) {
    if (!w.stays) continue;
    std::string answers;
    for (const std::string& tag : w.tags) {
      answers += tag + "\n";
      expectedPrints.push_back("fake print " + tag);
    }
    EXPECT_EQ(w.client->readToEnd(10s), answers) << w.tags.size() << " lines";
  }
  ASSERT_TRUE(b.log.waitForCount("connection end", kWaiters + 1));
  std::vector<std::string> prints;
  std::istringstream in(dir.read("in"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("fake print ")) prints.push_back(line);
  }
  EXPECT_EQ(prints, expectedPrints);
}

TEST(Session, ClientResetWhileTheEngineFloodsNeverEndsTheBridge) {
  // The post-session reset discards the rest of the flood; give it time on a slow build.
  Config cfg = testConfig();
  cfg.readyWait = 20s;
  Bridge b({"plain"}, cfg);
  {
    Client c(b.bridge.port());
    c.send("isready\n");
    ASSERT_TRUE(c.readUntil("readyok"));
    c.send("fake burst 50000\n");
    ASSERT_TRUE(c.readLine());
    c.reset();
  }
  ASSERT_TRUE(b.log.waitFor("connection end", 10s));
  Client next(b.bridge.port());
  next.send("isready\n");
  EXPECT_TRUE(next.readUntil("readyok", 10s));
  EXPECT_EQ(b.log.count("engine started"), 1);
}

TEST(Session, FailuresBeforeForwardingCloseWithoutTextAndAreTriedAgain) {
  struct Case {
    std::function<void(EngineSpec&, Config&)> setup;
    std::string line;
  } cases[] = {
      {[](EngineSpec& e, Config&) { e.lc0Path = "/nonexistent/engine"; },
       "failed to start engine=fake remote=REMOTE cmd=/nonexistent/engine args=[plain] "
       "err=fork/exec /nonexistent/engine: no such file or directory"},
      {[](EngineSpec& e, Config& c) {
         e.useStaticArgs = false;
         e.staticArgs.clear();
         c.weights = "/nonexistent/w.pb";
       },
       "engine args resolution failed engine=fake remote=REMOTE err=weights not found at "
       "/nonexistent/w.pb: stat /nonexistent/w.pb: no such file or directory"},
      // An empty executable (-lc0=): the session fails and says so.
      {[](EngineSpec& e, Config&) { e.lc0Path = ""; },
       "failed to start engine=fake remote=REMOTE cmd= args=[plain] err=exec: no command"},
      {[](EngineSpec& e, Config&) { e.staticArgs = {"never-ready"}; },
       "engine reset before session failed engine=fake remote=REMOTE err=timed out waiting for "
       "readyok engine=fake remote=REMOTE"},
  };
  for (auto& c : cases) {
    LogCapture log;
    Config cfg = testConfig();
    cfg.readyWait = 300ms;
    EngineSpec spec = fakeEngineSpec({"plain"});
    c.setup(spec, cfg);
    BridgeThread bridge(cfg, {spec});
    for (int i = 1; i <= 2; ++i) {
      Client client(bridge.port());
      client.send("uci\n");
      EXPECT_EQ(client.readToEnd(), "");
      ASSERT_TRUE(log.waitForCount("connection end", i));
      std::string want = c.line;
      for (auto pos = want.find("REMOTE"); pos != std::string::npos; pos = want.find("REMOTE"))
        want.replace(pos, 6, client.localAddr());
      EXPECT_EQ(log.count(want), 1) << want;
    }
    std::int64_t active = -1;
    std::size_t registered = 99;
    bridge.onIo([&] {
      active = bridge.server().state.activeSessions;
      registered = snapshotSessions(bridge.server().state).size();
    });
    EXPECT_EQ(active, 0);
    EXPECT_EQ(registered, 0u);
  }
}

// The accepted socket in this process whose peer is the client's end, or -1.
int acceptedSocketOf(const Client& c) {
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (fd == c.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (plen == len && std::memcmp(&peer, &mine, len) == 0) return fd;
  }
  return -1;
}

// Every accepted engine-port connection carries the keepalive settings and a user time-out
// of their whole budget, read back from the socket the bridge holds.
TEST(Session, AcceptedConnectionsCarryKeepaliveAndUserTimeout) {
  Config cfg = testConfig();
  cfg.keepaliveIdle = 7s;
  cfg.keepaliveInterval = 3s;
  cfg.keepaliveCount = 4;
  Bridge b({"plain"}, cfg);
  Client c(b.bridge.port());
  c.send("isready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  int fd = acceptedSocketOf(c);
  ASSERT_GE(fd, 0) << "the bridge's end of the connection was not found";
  auto option = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 19000);  // 7 s + 4 x 3 s
}

// A listen address with a host name is resolved (IPv4 first) and served.
TEST(Session, HostNameListenAddressIsServed) {
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"plain"}, "fake", "localhost:0")});
  EXPECT_TRUE(log.waitFor("uci listener active engine=fake addr=localhost:0 "));
  Client c(bridge.port(), "127.0.0.1");
  ASSERT_TRUE(c.connected());
  c.send("isready\n");
  EXPECT_TRUE(c.readUntil("readyok"));
}

// While one engine floods its client with output, a session of another engine keeps its
// round trips: the flood's pump lets the other tasks on the io thread run.
TEST(Session, FloodingEngineLeavesOtherSessionsTheirRoundTrips) {
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"plain"}, "flood"),
                                     fakeEngineSpec({"plain"}, "calm")});
  Client flood(bridge.port(0));
  flood.send("isready\n");
  ASSERT_TRUE(flood.readUntil("readyok"));
  Drain drain(flood.fd());
  flood.send("fake flood 100\n");
  Client calm(bridge.port(1));
  calm.send("isready\n");
  EXPECT_TRUE(calm.readUntil("readyok", 10s));
  ASSERT_TRUE(drain.waitFor(1u << 20, 10s)) << "the flood never got going";
  const std::size_t before = drain.received();
  std::vector<std::chrono::nanoseconds> took;
  for (int i = 0; i < 7; ++i) {
    auto began = std::chrono::steady_clock::now();
    calm.send("isready\n");
    ASSERT_TRUE(calm.readUntil("readyok", 10s)) << "round trip " << i << " never came";
    took.push_back(std::chrono::steady_clock::now() - began);
  }
  // The flood went on meanwhile: it still delivers. (Seven round trips take well under a
  // millisecond, within which a flood sent in batches may well deliver nothing.)
  EXPECT_TRUE(drain.waitFor(before + (1u << 16), 10s))
      << "the flood stopped while the other session was measured";
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], 1s);
}

TEST(Session, OverlongClientLineEndsTheSessionNamingTheLimit) {
  TempDir dir;
  Bridge b({"record=" + dir.file("in")});
  Client c(b.bridge.port());
  c.send(std::string(1100000, 'x'));
  EXPECT_TRUE(c.waitClosed(10s));
  auto line = b.log.waitFor("input copy ended");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("1048575 bytes"), std::string::npos) << *line;
  ASSERT_TRUE(b.log.waitFor("connection end"));
  EXPECT_EQ(dir.read("in"), kHandshake + kHandshake);
}

TEST(Session, LogLinesOfASessionComeInOrder) {
  Bridge b({"plain"});
  Client c(b.bridge.port());
  c.send("isready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  c.reset();
  ASSERT_TRUE(b.log.waitFor("connection end"));
  auto lines = b.log.matching({"connection start", "engine started", "input copy ended",
                               "output copy ended", "session ended", "connection end"});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front().rfind("connection start", 0), 0u);
  EXPECT_EQ(lines[1].rfind("engine started", 0), 0u);
  EXPECT_EQ(lines.back().rfind("connection end", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("session ended", 0), 0u) << lines[lines.size() - 2];
}

// Replies leave at once, against the round trip of a plain reply: a reply the engine writes
// in two parts, and the last line of a burst, never wait for the kernel's delayed
// acknowledgement or for a segment held back for more.
TEST(Session, RepliesLeaveWithoutAKernelStall) {
  Bridge b({"plain"});
  Client c(b.bridge.port());
  c.send("isready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  auto baseline = medianRoundTrip(c, "fake print x\n", "x");
  auto split = medianRoundTrip(c, "fake split readyok\n", "readyok");
  auto burst = medianRoundTrip(c, "fake burst 100\n", "line 100");
  auto answer = medianRoundTrip(c, "isready\n", "readyok");
  // The baseline itself, a one-line reply, is never held back for more.
  EXPECT_LT(baseline, 150ms) << "a one-line reply was held back";
  // 50 ms between the halves inside the engine; a Nagle stall would add 40 ms or more.
  EXPECT_LT(split, baseline + 50ms + 30ms)
      << "baseline " << baseline.count() << " ns, split " << split.count() << " ns";
  // Lines queued behind one another may share a segment; a segment held back for a line
  // that is not there would arrive only after the kernel's 200 ms.
  EXPECT_LT(burst, baseline + 150ms) << "baseline " << baseline.count() << " ns";
  EXPECT_LT(answer, baseline + 150ms) << "baseline " << baseline.count() << " ns";
}

}  // namespace
}  // namespace corvane
