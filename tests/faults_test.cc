// Faults injected into a running bridge: engines that die, go deaf or go mute mid-session,
// clients that never read, drop connections by the thousand or dribble their AUTH line, and
// a client machine that vanishes from the network. In every case the session in trouble
// ends (or waits, where waiting is right), memory stays bounded, and the other engine and the
// management port go on answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/harness.h"
#include "testing/memory.h"
#include "testing/seam.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int selfFdCount() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  // Less the iterator's own descriptor.
  return static_cast<int>(std::distance(it, std::filesystem::directory_iterator{})) - 1;
}

// Sends `line` repeatedly without blocking until the peer has taken nothing for `quiet`;
// returns the bytes sent.
std::size_t floodUntilFull(int fd, const std::string& line, std::chrono::milliseconds quiet) {
  std::size_t sent = 0;
  auto lastProgress = Clock::now();
  std::string chunk;
  while (chunk.size() < 65536) chunk += line;
  std::size_t off = 0;
  while (Clock::now() - lastProgress < quiet) {
    ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      off = (off + static_cast<std::size_t>(n)) % chunk.size();
      lastProgress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return sent;
}

// A bridge with the engine under test ("victim") and a bystander engine, the management port
// on, an engine idle stop of one second and short waits (the ready wait leaves a fresh engine
// of a sanitizer build on a loaded machine the time it needs).
class FaultTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> victimModes, Config base = testConfig()) {
    cfg = base;
    cfg.mgmtListen = "127.0.0.1:0";
    cfg.engineIdleWait = 1s;
    cfg.readyWait = 3s;
    cfg.shutdownWait = 500ms;
    bridge = std::make_unique<BridgeThread>(
        cfg, std::vector<EngineSpec>{fakeEngineSpec(std::move(victimModes), "victim"),
                                     fakeEngineSpec({"plain"}, "bystander")});
    mgmt = bridge->mgmtPort();
    ASSERT_NE(mgmt, 0);
  }

  // The bystander engine serves a whole session and the management port answers a scan,
  // each within a few seconds (a loaded machine runs sanitizer builds slowly; a bridge that
  // hangs never answers).
  ::testing::AssertionResult othersRespond() {
    auto began = Clock::now();
    {
      Client c(bridge->port(1));
      c.send("isready\n");
      if (!c.readUntil("readyok", 3s)) return ::testing::AssertionFailure() << "bystander";
      c.send("quit\n");
      if (!c.waitClosed(3s)) return ::testing::AssertionFailure() << "bystander quit";
    }
    {
      Client m(mgmt);
      m.send("scan\n");
      auto reply = m.readToEnd(3s);
      if (!reply || reply->find("scanisdone\n") == std::string::npos) {
        return ::testing::AssertionFailure() << "management";
      }
    }
    return ::testing::AssertionSuccess()
           << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
           << " ms";
  }

  // A new victim session gets a fresh, ready engine.
  ::testing::AssertionResult victimServesAgain(int oldPid) {
    Client c(bridge->port(0));
    c.send("isready\n");
    if (!c.readUntil("readyok", 3s)) return ::testing::AssertionFailure() << "no readyok";
    int pid = bridge->enginePid(0);
    if (pid == oldPid || pid <= 0) return ::testing::AssertionFailure() << "same engine " << pid;
    return ::testing::AssertionSuccess();
  }

  // The bridge has collected the exit of the victim engine `pid` (it logs it) and let go of it.
  bool engineGone(int pid, std::chrono::milliseconds limit) {
    if (!log.waitForExit("victim", pid, limit)) return false;
    return !processAlive(pid) && bridge->enginePid(0) != pid;
  }

  LogCapture log;
  Config cfg;
  std::unique_ptr<BridgeThread> bridge;
  unsigned short mgmt = 0;
};

// An engine that dies in the middle of a session, whether it exits with an error, is killed or
// crashes: that client's connection closes, the handshake after the session reports the
// exit (the session reports it too when the exit was noticed before the end of the output),
// the other engine and the management port go on answering, and the next client gets a new
// process.
TEST_F(FaultTest, EngineDeathMidSessionEndsOnlyThatSession) {
  struct Case {
    std::string how;  // a line for the engine, or "SIGKILL"
    std::string err;
  } cases[] = {
      {"fake exit 1\n", "exit status 1"},
      {"SIGKILL", "signal: killed"},
      {"fake crash\n", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    start({"plain"});
    Client client(bridge->port(0));
    client.send("isready\n");
    ASSERT_TRUE(client.readUntil("readyok")) << c.how;
    int pid = bridge->enginePid(0);
    const std::string remote = " remote=" + client.localAddr();
    if (c.how == "SIGKILL") {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      client.send(c.how);
    }
    EXPECT_TRUE(client.waitClosed(3s)) << c.how;
    ASSERT_TRUE(log.waitFor("connection end engine=victim" + remote)) << c.how;
    EXPECT_TRUE(log.waitFor(fmt::format("engine exited engine=victim pid={} err={}", pid, c.err)))
        << c.how;
    std::vector<std::string> lines;
    for (const std::string& l : log.matching({"engine reset after session failed", "session ended",
                                              "connection end"})) {
      if (l.find(remote) != std::string::npos) lines.push_back(l);
    }
    std::vector<std::string> exitFirst = {
        "engine reset after session failed engine=victim" + remote + " err=" + c.err,
        "session ended engine=victim" + remote + " err=" + c.err,
        "connection end engine=victim" + remote + " end=engine-exited"};
    std::vector<std::string> outputFirst = {exitFirst[0], exitFirst[2]};
    EXPECT_TRUE(lines == exitFirst || lines == outputFirst) << ::testing::PrintToString(lines);
    EXPECT_TRUE(othersRespond()) << c.how;
    EXPECT_TRUE(victimServesAgain(pid)) << c.how;
    EXPECT_EQ(log.count("engine started engine=victim"), 2) << c.how;
    bridge.reset();
    log.clear();
  }
}

// An engine that closes its standard output but keeps running answers nobody; its sessions
// end, and the idle stop takes the process down once its clients have gone.
// An engine whose output has ended while it keeps running (it closed its standard output, or
// printed a line too long to read) cannot answer anyone: its session ends, the handshake after
// it fails and says why, the process is stopped, and the next client gets a fresh engine.
TEST_F(FaultTest, EngineWhoseOutputEndedIsReplaced) {
  for (const char* breakIt : {"fake closeout\n", "fake longline 2097152\n"}) {
    start({"plain"});
    Client c(bridge->port(0));
    c.send("isready\n");
    ASSERT_TRUE(c.readUntil("readyok"));
    int pid = bridge->enginePid(0);
    ASSERT_GT(pid, 0);
    c.send(breakIt);
    EXPECT_TRUE(c.waitClosed(5s)) << breakIt;
    EXPECT_TRUE(log.waitFor("engine reset after session failed engine=victim remote=" +
                            c.localAddr() + " err=engine output ended"))
        << breakIt;
    EXPECT_TRUE(log.waitFor("stopping engine process engine=victim reason=failed post-session reset"))
        << breakIt;
    EXPECT_TRUE(engineGone(pid, 5s)) << breakIt;
    EXPECT_TRUE(victimServesAgain(pid)) << breakIt;
    EXPECT_TRUE(othersRespond()) << breakIt;
    bridge.reset();
  }
}

// The same engine found broken by the handshake before a session: that client's connection
// closes without text, and the client after it is served by a new process.
TEST_F(FaultTest, EngineWhoseOutputEndedBetweenSessionsIsReplaced) {
  start({"close-stdout"});
  {
    Client c(bridge->port(0));
    c.send("isready\n");
    EXPECT_EQ(c.readToEnd(5s), "");
  }
  EXPECT_TRUE(log.waitFor("engine reset before session failed engine=victim"));
  EXPECT_TRUE(log.waitFor("err=engine output ended"));
  EXPECT_TRUE(log.waitFor("stopping engine process engine=victim reason=failed pre-session reset"));
  EXPECT_TRUE(othersRespond());
}

// An engine that stops reading while its client floods it: the pipe fills and the client's
// pump waits, but only that session waits. When the client gives up and goes, the engine
// must not stay held for ever: the session ends, the engine is stopped, and the next client
// gets a new one.
TEST_F(FaultTest, EngineThatStopsReadingHoldsOnlyItsOwnSession) {
  // The client leaves with a reset, or with a plain close whose end of input waits behind
  // the lines the engine never takes.
  for (bool withReset : {true, false}) {
    start({"plain"});
    auto c = std::make_unique<Client>(bridge->port(0));
    c->send("isready\n");
    ASSERT_TRUE(c->readUntil("readyok"));
    int pid = bridge->enginePid(0);
    const std::string remote = c->localAddr();
    c->send("fake stopreading\n");
    std::size_t sent = floodUntilFull(c->fd(), "position startpos moves e2e4 e7e5 g1f3\n", 500ms);
    EXPECT_GT(sent, 64u * 1024);  // more than the pipe holds: the pump is stuck on it
    EXPECT_TRUE(othersRespond());
    const int ends = log.count("connection end engine=victim");

    if (withReset) c->reset();
    c.reset();
    EXPECT_TRUE(log.waitForCount("connection end engine=victim", ends + 1, 10s)) << withReset;
    // Told as what it is: the engine stopped taking input, not a handshake that timed out.
    EXPECT_EQ(log.count("engine reset after session failed engine=victim remote=" + remote +
                        " err=engine took no input for "),
              1)
        << withReset;
    EXPECT_TRUE(engineGone(pid, 10s));
    EXPECT_TRUE(othersRespond());
    EXPECT_TRUE(victimServesAgain(pid));
    bridge.reset();
  }
}

// A client connection with a small receive window, so that a client that stops reading
// backs the bridge up after some kilobytes instead of the megabytes loopback allows, and a
// reader that checks lines in large chunks.
class SmallWindowClient {
 public:
  explicit SmallWindowClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) reset();
  }
  ~SmallWindowClient() { reset(); }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Connected, and the engine has answered "isready".
  bool ready() {
    if (!connected()) return false;
    send("isready\n");
    return readLines([](std::string_view l) { return l != "readyok"; });
  }
  // Close with RST.
  void reset() {
    if (fd_ < 0) return;
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
  }
  // Hands every line (without its line feed) to `take` until it returns false; false when the
  // connection ends or stays quiet for `limit` first.
  bool readLines(const std::function<bool(std::string_view)>& take,
                 std::chrono::milliseconds limit = 10s) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      if (takeLines(pending_, take)) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      pending_.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A client that stops reading while its engine prints two million lines: the bridge stops
// taking the engine's output once the queue, the pipe and the socket are full, so the engine
// is held back and memory stays bounded. The held-back lines then come out in order; a reset
// in the middle of the output ends the session, and the engine's next client is served.
TEST_F(FaultTest, ClientThatNeverReadsThrottlesTheEngineWithBoundedMemory) {
  constexpr int kLines = 2000000, kChecked = 100000;
  start({"plain"});
  SmallWindowClient c(bridge->port(0));
  ASSERT_TRUE(c.ready());
  int pid = bridge->enginePid(0);
  const std::size_t heapBefore = heapInUse();
  c.send(fmt::format("fake burst {}\n", kLines));

  // Throttled: the engine stops using CPU long before it has printed everything.
  EXPECT_TRUE(cameToAStop(pid)) << "the engine never came to a stop";
  const long grown = static_cast<long>(heapInUse() - heapBefore) / 1024;
  EXPECT_LT(grown, 16 * 1024) << "the heap grew by " << grown << " KiB";
  EXPECT_TRUE(othersRespond());

  int next = 1;
  std::string mismatch;
  EXPECT_TRUE(c.readLines([&](std::string_view line) {
    if (line != "line " + std::to_string(next)) mismatch = std::string(line);
    return mismatch.empty() && ++next <= kChecked;
  }));
  EXPECT_EQ(mismatch, "") << "where line " << next << " was due";
  EXPECT_EQ(next, kChecked + 1);

  c.reset();
  EXPECT_TRUE(log.waitFor("connection end engine=victim", 10s));
  Client again(bridge->port(0));
  again.send("isready\n");
  EXPECT_TRUE(again.readUntil("readyok", 15s));
}

// A client that stops reading and then resets its connection while the engine's output waits
// for room in it: the write that waited fails, the output copy ends with that error and says
// so, and the engine is served to the next client.
TEST_F(FaultTest, ResetWhileOutputWaitsEndsTheOutputCopyWithItsError) {
  start({"plain"});
  SmallWindowClient c(bridge->port(0));
  ASSERT_TRUE(c.ready());
  int pid = bridge->enginePid(0);
  c.send("fake flood 200\n");
  ASSERT_TRUE(cameToAStop(pid)) << "the engine was never held back";
  c.reset();
  auto line = log.waitFor("output copy ended engine=victim", 10s);
  ASSERT_TRUE(line);
  // Named by both of its addresses, although a reset connection no longer tells the remote.
  const std::string remote = line->substr(line->find(" remote=") + 8,
                                          line->find(" err=") - line->find(" remote=") - 8);
  EXPECT_NE(line->find(fmt::format(" err=write tcp 127.0.0.1:{}->{}: ", bridge->port(0), remote)),
            std::string::npos)
      << *line;
  EXPECT_TRUE(log.waitFor("connection end engine=victim", 10s));
  EXPECT_TRUE(victimServesAgain(pid) || bridge->enginePid(0) == pid);
  EXPECT_TRUE(othersRespond());
}

TEST_F(FaultTest, ThousandManagementConnectionsDroppedWithoutACommandLeaveNothingOpen) {
  start({"plain"});
  const int fdsBefore = selfFdCount();
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(std::make_unique<Client>(mgmt));
      ASSERT_TRUE(clients.back()->connected());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i % 2) {
        clients[i]->reset();
      } else {
        clients[i]->close();
      }
    }
  }
  // Every server-side socket is closed once the bridge has seen the drops.
  int fds = selfFdCount();
  for (auto deadline = Clock::now() + 10s; fds != fdsBefore && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);  // descriptors have no event to wait on
    fds = selfFdCount();
  }
  EXPECT_EQ(fds, fdsBefore);
  EXPECT_EQ(log.count("management scan served"), 0);
  EXPECT_EQ(log.count("management unknown command"), 0);
  EXPECT_LE(log.count("management read failed"), 500);
  EXPECT_TRUE(othersRespond());
}

// Clients that trickle an AUTH line one byte at a time never finish it; each is released by
// its own deadline (counted from the connection, not from the last byte) with
// "unauthorized", while an authenticated client is served at once.
TEST_F(FaultTest, SlowLorisAuthClientsAreReleasedByTheirDeadline) {
  Config base = testConfig();
  base.authToken = "loris-T0ken";
  base.authWait = 4s;
  start({"plain"}, base);

  constexpr int kSlow = 40;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<Client>(bridge->port(0)));
  auto began = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string text = "AUTH loris-T0ken-but-never-a-line-feed";
    for (std::size_t i = 0; !stop; i = (i + 1) % text.size()) {
      for (auto& s : slow) s->send(text.substr(i, 1));
      std::this_thread::sleep_for(50ms);  // the pace of a slow-loris client
    }
  });

  {
    Client good(bridge->port(1));
    good.send("AUTH loris-T0ken\nisready\n");
    EXPECT_TRUE(good.readUntil("readyok", 3500ms));
    EXPECT_EQ(log.count("auth failed"), 0) << "served only after the slow clients were let go";
  }
  int released = 0;
  for (auto& s : slow) {
    auto rest = s->readToEnd(8s);
    released += rest == "unauthorized\n";
  }
  auto took = Clock::now() - began;
  stop = true;
  dribble.join();
  EXPECT_EQ(released, kSlow);
  // Released by the deadline, not before it, and not long after (a loaded machine adds
  // seconds at most; the deadline counted from the last byte would never come).
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log.count("auth failed engine=victim"), kSlow);
  EXPECT_EQ(log.count("engine started engine=victim"), 0);
}

// A network namespace joined to this one by a veth pair with a private /30 between the two
// ends; traffic stays between these two local interfaces. Removed on every way out.
class VethNamespace {
 public:
  VethNamespace() {
    int id = static_cast<int>(::getpid()) % 16384;
    name_ = fmt::format("corvane-ka-{}", id);
    hostIf_ = fmt::format("cvk{}a", id);
    nsIf_ = fmt::format("cvk{}b", id);
    hostAddr_ = fmt::format("10.203.{}.{}", id / 64, (id % 64) * 4 + 1);
    nsAddr_ = fmt::format("10.203.{}.{}", id / 64, (id % 64) * 4 + 2);
    ok_ =
        run("ip netns add " + name_) &&
        run(fmt::format("ip link add {} type veth peer name {} netns {}", hostIf_, nsIf_, name_)) &&
        run(fmt::format("ip addr add {}/30 dev {}", hostAddr_, hostIf_)) &&
        run(fmt::format("ip link set {} up", hostIf_)) &&
        run(fmt::format("ip -n {} addr add {}/30 dev {}", name_, nsAddr_, nsIf_)) &&
        run(fmt::format("ip -n {} link set {} up", name_, nsIf_));
  }
  ~VethNamespace() {
    run(fmt::format("ip link del {} 2>/dev/null", hostIf_));
    run(fmt::format("ip netns del {} 2>/dev/null", name_));
  }
  bool ok() const { return ok_; }
  const std::string& hostAddr() const { return hostAddr_; }

  // A TCP connection made from inside the namespace to hostAddr():port, or -1.
  int connectFromInside(unsigned short port) {
    int fd = -1;
    std::thread inside([&] {
      int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      // The thread alone moves; sockets keep the namespace they were made in.
      if (::setns(ns, CLONE_NEWNET) == 0) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, hostAddr_.c_str(), &a.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          fd = s;
        } else {
          ::close(s);
        }
      }
      ::close(ns);
    });
    inside.join();
    return fd;
  }

  // The peer vanishes: its end of the link goes down and answers nothing any more.
  bool cutInside() { return run(fmt::format("ip -n {} link set {} down", name_, nsIf_)); }

 private:
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string name_, hostIf_, nsIf_, hostAddr_, nsAddr_;
  bool ok_ = false;
};

// Sends `hello` on `fd` and reads until "readyok" arrives; what was read, or nothing.
// Keepalive at 1 s idle, 1 s between probes and 2 probes: a vanished peer is noticed within
// seconds instead of a minute.
Config deadPeerConfig() {
  Config cfg = testConfig();
  cfg.keepaliveIdle = 1s;
  cfg.keepaliveInterval = 1s;
  cfg.keepaliveCount = 2;
  return cfg;
}

std::optional<std::string> helloUntilReady(int fd, const std::string& hello) {
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    return std::nullopt;
  }
  std::string got;
  for (auto deadline = Clock::now() + 5s;
       got.find("readyok\n") == std::string::npos && Clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.find("readyok\n") == std::string::npos) return std::nullopt;
  return got;
}

// With keepalive at 1 s idle, 1 s between probes and 2 probes, a client machine that
// vanishes without a word is noticed as a read error within about three seconds, and its
// session ends the ordinary way, giving the engine back.
TEST(DeadPeer, VanishedClientIsDetectedByKeepaliveAndItsSessionEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  VethNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not available here";

  LogCapture log;
  BridgeThread bridge(deadPeerConfig(), {fakeEngineSpec({"plain"}, "fake", ns.hostAddr() + ":0")});

  int fd = ns.connectFromInside(bridge.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(helloUntilReady(fd, "isready\n"));

  // Quiet for longer than the keepalive idle time while the peer still answers: no end.
  EXPECT_FALSE(log.waitFor("connection end", 2500ms));
  ASSERT_TRUE(ns.cutInside());
  auto cut = Clock::now();
  auto end = log.waitFor("connection end", 10s);
  auto took = Clock::now() - cut;
  ::close(fd);
  ASSERT_TRUE(end) << "the session outlived its vanished client";
  EXPECT_LT(took, 6s);
  auto why = log.waitFor("input copy ended");
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("connection timed out"), std::string::npos) << *why;
  EXPECT_EQ(log.count("engine reset after session failed"), 0);
}

// An exception on the way into a session (a failed allocation, a descriptor the reactor will
// not take) ends that session only: its records are settled, the engine is released, and the
// next client is served. Nothing of it stays counted, so the bridge's idle exit could fire.
TEST(FaultInjection, ExceptionStartingOrReadyingTheEngineReleasesEverything) {
  for (const char* point : {"start", "handshake"}) {
    LogCapture log;
    BridgeThread bridge(testConfig(), {fakeEngineSpec({"plain"})});
    EngineRuntime& rt = *bridge.server().runtimes.at(0);
    auto faults = std::make_shared<int>(1);
    bridge.onIo([&] {
      TestSeam::injectFaults(rt, [faults, want = std::string(point)](std::string_view at) {
        if (at == want && (*faults)-- > 0) throw std::runtime_error("injected fault");
      });
    });
    {
      Client c(bridge.port());
      c.send("isready\n");
      EXPECT_EQ(c.readToEnd(5s), "") << point;
    }
    EXPECT_TRUE(log.waitFor("task client session failed: injected fault")) << point;
    EXPECT_TRUE(log.waitForCount("connection end", 1)) << point;
    bool released = false;
    std::size_t registered = 99;
    std::int64_t active = -1;
    bridge.onIo([&] {
      released = !rt.sessionMu.locked() && !rt.active;
      registered = snapshotSessions(bridge.server().state).size();
      active = bridge.server().state.activeSessions;
    });
    EXPECT_TRUE(released) << point;
    EXPECT_EQ(registered, 0u) << point;
    EXPECT_EQ(active, 0) << point;
    Client next(bridge.port());
    next.send("isready\n");
    EXPECT_TRUE(next.readUntil("readyok", 3s)) << point;
    EXPECT_EQ(log.count("engine started"), 1) << point;
  }
}

// Keepalive stays silent while sent data waits for its acknowledgement, so a client machine
// that vanishes in the middle of an analysis is not probed at all: the kernel would go on
// retransmitting the engine's output to it for some fifteen minutes, holding the engine.
// The keepalive budget (here 1 s + 2 x 1 s) bounds unacknowledged output as well.
TEST(DeadPeer, VanishedClientIsDetectedWhileEngineOutputIsInFlight) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  VethNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not available here";

  LogCapture log;
  Config cfg = deadPeerConfig();
  cfg.readyWait = 1s;
  cfg.shutdownWait = 500ms;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "fake", ns.hostAddr() + ":0")});

  int fd = ns.connectFromInside(bridge.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(helloUntilReady(fd, "isready\n"));
  // The client reads the flood as it comes, so there is always output on its way to it.
  auto drain = std::make_unique<Drain>(fd);
  const std::string flood = "fake flood 200\n";
  ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(drain->waitFor(8u << 20, 5s)) << "the flood never got going";

  ASSERT_TRUE(ns.cutInside());
  auto cut = Clock::now();
  auto why = log.waitFor("copy ended engine=fake", 12s);
  auto took = Clock::now() - cut;
  drain.reset();
  ::close(fd);
  ASSERT_TRUE(why) << "the session outlived its vanished client";
  EXPECT_LT(took, 8s);
  // The kernel gives up with a time-out, or with the unreachable neighbour it found while
  // retransmitting.
  EXPECT_TRUE(why->find("connection timed out") != std::string::npos ||
              why->find("no route to host") != std::string::npos)
      << *why;
  EXPECT_TRUE(log.waitFor("connection end engine=fake", 10s));
}

}  // namespace
}  // namespace corvane
