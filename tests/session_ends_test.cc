// How sessions end, one fault at a time: a stopped search whose bestmove comes long after the
// stop never reaches the next client; an engine's last lines before its exit all reach its
// client; a client that reads slowly or not at all never gets a healthy engine killed and
// never sees a short line before a clean end; one waiting client ends one held session of a
// pool, not all of them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/harness.h"
#include "testing/sanitizer.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything a connection delivers until it ends, and how it ended: a clean end of stream, or
// a reset (or nothing within the limit). `pause` between reads of at most `chunk` bytes makes
// a slow reader.
struct Received {
  std::string bytes;
  bool cleanEnd = false;
  bool reset = false;
};
Received readAll(int fd, std::chrono::milliseconds limit, std::size_t chunk = 1 << 16,
                 std::chrono::milliseconds pause = 0ms) {
  Received out;
  std::vector<char> buf(chunk);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) {
      out.cleanEnd = true;
      return out;
    }
    if (n < 0) {
      out.reset = errno == ECONNRESET;
      return out;
    }
    out.bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  return out;
}

// More lines than the socket's buffers, the engine's queue and its pipe hold; the sanitizer
// build, some twenty times slower on every line, takes fewer.
#ifdef CORVANE_TESTING_ASAN
constexpr long kFlood = 100000;
#else
constexpr long kFlood = 100000;
#endif

int countLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) break;
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    at = lf + 1;
  }
  return n;
}

// A client with a small receive window: a burst fills it, the bridge's send buffer, the
// engine's queue and its pipe, so the engine is held back by the client.
int smallWindowSocket(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = 8 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// The bestmove of a stopped search comes 1 s after the stop (a Stockfish with many
// threads), far longer than any pause in the output; the engine takes "ucinewgame" only once
// it is out. However the holder leaves, the client waiting next gets its own readyok and its
// own search's answer, and not one line of the holder's search.
TEST(SessionEnds, ALateBestmoveNeverReachesTheNextClient) {
  Config cfg = testConfig();
  cfg.readyWait = 5s;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"late-bestmove=1000"}, "sf")});
  for (const char* leave : {"quit", "close", "reset", "half-close"}) {
    SCOPED_TRACE(leave);
    const int ends = log.count("connection end");
    auto a = std::make_unique<Client>(bridge.port());
    a->send("position startpos\ngo infinite\n");
    ASSERT_EQ(a->readLine(), "info depth 1 score cp 20 pv e2e4\n");
    Client b(bridge.port());
    b.send("isready\n");
    ASSERT_TRUE(log.waitForCount("connection start", ends + 2));
    const std::string how = leave;
    if (how == "quit") a->send("quit\n");
    if (how == "half-close") a->shutdownWrite();
    if (how == "reset") a->reset();
    if (how == "close") a->close();
    EXPECT_EQ(b.readLine(5s), "readyok\n");
    b.send("go depth 1\n");
    std::vector<std::string> seen;
    EXPECT_TRUE(b.readUntil("bestmove e2e4", 5s, &seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"info depth 1 score cp 20 pv e2e4", "bestmove e2e4"}));
    // The holder's late lines, had they been left, would come within the second after its stop.
    EXPECT_TRUE(b.quietFor(1200ms)) << "a line after the client's own answer";
    b.send("quit\n");
    EXPECT_TRUE(b.waitClosed());
    a.reset();
    ASSERT_TRUE(log.waitForCount("connection end", ends + 2));
  }
  EXPECT_EQ(log.count("engine started"), 1);
  EXPECT_EQ(log.count("timed out"), 0);
}

// The engine prints more lines than the socket's buffers, the engine's queue and its pipe hold,
// and exits at once: every one of them reaches the client that asked, a fast reader and a slow
// one alike, before the clean end of the stream.
TEST(SessionEnds, EveryLineAnEnginePrintedBeforeItsExitIsDelivered) {
  LogCapture log;
  BridgeThread bridge(testConfig(), {fakeEngineSpec({"plain"}, "sf")});
  struct Case {
    const char* name;
    std::size_t chunk;
    std::chrono::milliseconds pause;
    std::string ask;
    long lines;
    bool halfClose;
  } cases[] = {
      {"fast reader", 1 << 16, 0ms, fmt::format("fake burst {}\nfake exit 0\n", kFlood), kFlood,
       false},
      {"slow reader", 8192, 1ms, fmt::format("fake burst {}\nfake exit 0\n", kFlood), kFlood,
       false},
      {"slow reader that half-closes", 64, 6ms, "fake burst 835\nfake exit 0\n", 835, true},
      {"reader that half-closes", 1 << 16, 0ms, "fake burst 835\nfake exit 0\n", 835, true},
  };
  for (const Case& c : cases) {
    int fd = smallWindowSocket(bridge.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.ask);
    if (c.halfClose) ::shutdown(fd, SHUT_WR);
    Received got = readAll(fd, 60s, c.chunk, c.pause);
    ::close(fd);
    EXPECT_TRUE(got.cleanEnd) << c.name;
    EXPECT_EQ(countLines(got.bytes, "line "), c.lines) << c.name;
    ASSERT_FALSE(got.bytes.empty()) << c.name;
    EXPECT_EQ(got.bytes.back(), '\n') << c.name;
    EXPECT_NE(got.bytes.find(fmt::format("line {}\n", c.lines)), std::string::npos) << c.name;
  }
}

// A client asks for more output than every buffer on the way holds (long lines, which the
// engine prints at once) and a readyok, says quit, and does not read for four ready waits;
// then it reads slowly. The engine was held back by the client, not stuck: it is neither taken
// for stuck nor killed, and the client gets every line, its readyok, and a clean end.
TEST(SessionEnds, ASlowReaderThatQuitsGetsEverythingAndTheEngineStays) {
  Config cfg = testConfig();
  cfg.readyWait = 1s;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "sf")});
  int fd = smallWindowSocket(bridge.port());
  ASSERT_GE(fd, 0);
  std::string ask;
  for (int i = 0; i < 120; ++i) ask += "fake longline 100000\n";
  sendAll(fd, ask + "isready\nquit\n");
  std::this_thread::sleep_for(2500ms);  // the client's own silence, the behaviour under test
  const int pid = bridge.enginePid();
  Received got = readAll(fd, 60s, 8192, 1ms);
  ::close(fd);
  EXPECT_TRUE(got.cleanEnd);
  EXPECT_EQ(countLines(got.bytes, std::string(100000, 'x')), 120);
  EXPECT_EQ(countLines(got.bytes, "readyok"), 1);
  ASSERT_FALSE(got.bytes.empty());
  EXPECT_EQ(got.bytes.back(), '\n');
  ASSERT_TRUE(log.waitFor("connection end engine=sf"));
  EXPECT_EQ(log.count("timed out"), 0);
  EXPECT_EQ(log.count("stopping engine process"), 0);
  EXPECT_EQ(bridge.enginePid(), pid);
  Client next(bridge.port());
  next.send("isready\n");
  EXPECT_EQ(next.readLine(), "readyok\n");
}

// A client that takes nothing at all is given up on after the delivery wait: its connection is
// reset (it never sees a clean end behind a short line), and the engine stays for the next.
TEST(SessionEnds, AClientThatReadsNothingIsResetAndTheEngineStays) {
  Config cfg = testConfig();
  cfg.readyWait = 10s;  // for the rest of the burst, which the engine prints before its readyok
  cfg.deliveryWait = 600ms;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "sf")});
  for (bool quits : {false, true}) {
    SCOPED_TRACE(quits ? "after its quit" : "while it relays");
    int fd = smallWindowSocket(bridge.port());
    ASSERT_GE(fd, 0);
    // More than the queue, the pipe and the socket buffers of loopback (which grow to a few
    // MiB) hold together.
    sendAll(fd, quits ? "fake burst 600000\nisready\nquit\n" : "fake burst 600000\n");
    ASSERT_TRUE(log.waitFor("the client took nothing for 600ms", 20s));
    ASSERT_TRUE(log.waitFor(quits ? "end=quit" : "end=client-stalled"));
    EXPECT_EQ(log.count("engine reset after session failed"), 0);
    Received got = readAll(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(got.reset);
    EXPECT_FALSE(got.cleanEnd);
    Client next(bridge.port());
    next.send("isready\n");
    EXPECT_EQ(next.readLine(), "readyok\n");
    next.send("quit\n");
    EXPECT_TRUE(next.waitClosed());
    log.clear();
  }
  EXPECT_EQ(bridge.enginePid() > 0, true);
}

// Two clients hold both engines of a pool past the hold limit and one client waits: it ends
// one session (the one that began first) and is served there; the other keeps its engine.
TEST(SessionEnds, OneWaitingClientEndsOneSessionOfAPool) {
  Config cfg = testConfig();
  cfg.pools = true;
  cfg.maxHold = 300ms;
  cfg.holdNotice = 200ms;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"plain"}, "p0"), fakeEngineSpec({"plain"}, "p1")});
  ASSERT_EQ(bridge.port(0), bridge.port(1));
  Client first(bridge.port());
  first.send("isready\n");
  ASSERT_EQ(first.readLine(), "readyok\n");
  Client second(bridge.port());
  second.send("isready\n");
  ASSERT_EQ(second.readLine(), "readyok\n");
  std::this_thread::sleep_for(500ms);  // both past the limit before anyone waits
  Client newcomer(bridge.port());
  newcomer.send("isready\n");
  EXPECT_EQ(first.readLine(3s),
            "info string corvane: 1 client(s) waiting; this session ends in 0.2 s\n");
  EXPECT_TRUE(first.waitClosed(3s));
  EXPECT_EQ(newcomer.readLine(3s), "readyok\n");
  // The second holder heard nothing and still has its engine.
  EXPECT_TRUE(second.quietFor(500ms));
  second.send("isready\n");
  EXPECT_EQ(second.readLine(), "readyok\n");
  EXPECT_EQ(log.count("hold limit warning"), 1);
  EXPECT_EQ(log.count("hold limit reached"), 1);
}

}  // namespace
}  // namespace corvane
