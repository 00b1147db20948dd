/*
 * Tests listenTcp, acceptTcp and pauseAfterAcceptError on real loopback sockets: the wording of
 * listen errors, the dual-stack empty host with the descriptor flags of listener and accepted
 * socket, and the pause after a descriptor shortage.
 */
#include "io/net.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/io_context.hpp>

#include "testing/harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(Listen, ErrorsReadLikeUnixNetworkTools) {
  asio::io_context io;
  tcp::acceptor first(io), second(io);
  // Port 0 lets the kernel pick a free port, which then gives an address certainly in use for the
  // first case below.
  ASSERT_FALSE(listenTcp("127.0.0.1:0", first));
  std::string addr = "127.0.0.1:" + std::to_string(first.local_endpoint().port());
  struct Case {
    std::string addr;
    std::string err;
  } cases[] = {
      {addr, "listen tcp " + addr + ": bind: address already in use"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"127.0.0.1:x", "listen tcp: address 127.0.0.1:x: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    tcp::acceptor ln(io);
    EXPECT_EQ(listenTcp(c.addr, ln).message(), c.err) << c.addr;
    // A failed listen must leave the acceptor closed, whether parsing the address or bind failed.
    EXPECT_FALSE(ln.is_open());
  }
}

TEST(Listen, EmptyHostTakesEveryLocalAddressAndClientsShowAsPlainIPv4) {
  asio::io_context io;
  tcp::acceptor ln(io);
  // With an empty host one listener must take both the IPv4 and the IPv6 loopback client on the
  // same port.
  ASSERT_FALSE(listenTcp(":0", ln));
  unsigned short port = ln.local_endpoint().port();
  for (const char* host : {"127.0.0.1", "::1"}) {
    testing::Client client(port, host);
    ASSERT_TRUE(client.connected()) << host;
    tcp::socket conn(io);
    auto accept = [&]() -> asio::awaitable<Error> {
      Error err = co_await acceptTcp(ln, conn);
      co_return err;
    };
    auto err = testing::runFor(io, accept());
    ASSERT_TRUE(err.has_value());
    ASSERT_FALSE(*err) << *err;
    std::string remote = remoteText(conn);
    if (std::string(host) == "::1") {
      EXPECT_EQ(remote.rfind("[::1]:", 0), 0u) << remote;
    } else {
      EXPECT_EQ(remote, client.localAddr());  // not [::ffff:127.0.0.1]:N
    }
    int flags = ::fcntl(conn.native_handle(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ::getsockopt(conn.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
  }
  EXPECT_TRUE(::fcntl(ln.native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(Accept, ShortageOfDescriptorsPausesInsteadOfSpinning) {
  Error emfile = Error::fromErrno(EMFILE, "accept4");
  Error reset = Error::fromErrno(ECONNRESET, "accept4");
  asio::io_context io;
  auto timed = [&](Error err) {
    auto began = std::chrono::steady_clock::now();
    auto task = [](Error e) -> asio::awaitable<int> {
      co_await pauseAfterAcceptError(e);
      co_return 0;
    };
    testing::runFor(io, task(err));
    return std::chrono::steady_clock::now() - began;
  };
  // EMFILE must hold the coroutine at least 90 ms, while ECONNRESET must return in under 50 ms.
  EXPECT_GE(timed(emfile), 90ms);
  EXPECT_LT(timed(reset), 50ms);
}

}  // namespace
}  // namespace corvane
