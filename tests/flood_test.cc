// A burst of hundreds of connections that close at once must leave the bridge's descriptor
// bookkeeping intact: the engine started right after it is seen as alive, not as exited.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// Sends `bytes` on a connected socket until all are gone, the peer stops taking them, or
// `limit` passes; errors (the bridge gave up on this client) are fine here.
void sendAll(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) return;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

TEST(Flood, EngineStartedAfterAFloodOfClosingClientsIsAlive) {
  const char* roundsEnv = std::getenv("CORVANE_FLOOD_ROUNDS");
  const int rounds = roundsEnv ? std::atoi(roundsEnv) : 10;
  for (int round = 0; round < rounds; ++round) {
    Config cfg = testConfig();
    cfg.authToken = "flood-token";  // the flood never gets past its AUTH line
    LogCapture log;
    BridgeThread bridge(cfg, {fakeEngineSpec({"plain"})});
    // Short of the AUTH line limit, so that every flooding connection is still open when all
    // of them close in one burst.
    const std::string junk = "AUTH " + std::string(2048, 'x');
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(bridge.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      fds.push_back(fd);
    }
    for (int fd : fds) sendAll(fd, junk, 200ms);
    for (int fd : fds) ::close(fd);
    Client c(bridge.port());
    c.send("AUTH flood-token\nisready\n");
    EXPECT_TRUE(c.readUntil("readyok", 10s)) << "round " << round;
    EXPECT_EQ(log.count("has not exited"), 0) << "round " << round;
    EXPECT_EQ(log.count("engine exited"), 0) << "round " << round;
    EXPECT_TRUE(log.waitForCount("auth failed", 300, 10s)) << "round " << round;
    c.send("quit\n");
    EXPECT_TRUE(c.waitClosed());
  }
}

}  // namespace
}  // namespace corvane
