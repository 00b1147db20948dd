#include "io/client_conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "io/line_reader.h"
#include "io/tls.h"
#include "testing/harness.h"
#include "testing/test_ca.h"

namespace corvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 and the server end of one connection to it.
struct Loopback {
  explicit Loopback(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
};

std::shared_ptr<asio::ssl::context> serverContext() {
  Result<TlsServerContext> loaded =
      loadTlsContext({testing::testCa().serverCert, testing::testCa().serverKey, ""});
  EXPECT_TRUE(loaded.ok()) << loaded.err;
  return loaded.value.ctx;
}

// Application-data records the client has received (TLS 1.2, where the record header tells
// the content type).
int appRecords = 0;
void countRecords(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void*) {
  if (!writeP && contentType == SSL3_RT_HEADER && len >= 1 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
    ++appRecords;
  }
}

TEST(ClientConn, CarriesLinesOverTlsOneRecordPerLine) {
  asio::io_context io;
  Loopback lo(io);
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(clientCtx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_msg_callback(clientCtx.native_handle(), countRecords);
  appRecords = 0;
  const std::string longLine = std::string(10000, 'x') + "\n";

  auto server = [&]() -> asio::awaitable<std::string> {
    auto [aec, sock] = co_await lo.acceptor.async_accept(kTupleAwaitable);
    ClientConn conn(std::move(sock), serverContext());
    EXPECT_TRUE(conn.tls());
    if (Error err = co_await conn.handshake(5s)) co_return "handshake: " + err.message();
    LineReader<ClientConn> reader(conn, 64, 1024, "read");
    LineRead got = co_await reader.readLine();
    std::string line(got.line);
    for (const std::string& out : {std::string("readyok\n"), longLine, std::string("bye\n")}) {
      auto [wec, n] = co_await conn.writeAll(asio::buffer(out));
      EXPECT_FALSE(wec);
      EXPECT_EQ(n, out.size());
    }
    LineRead end = co_await reader.readLine();
    EXPECT_TRUE(end.err.is(errEOF())) << end.err;
    co_return line;
  };
  auto client = [&]() -> asio::awaitable<std::string> {
    asio::ssl::stream<tcp::socket> s(io, clientCtx);
    co_await s.next_layer().async_connect(lo.endpoint(), asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer("isready\n", 8), asio::use_awaitable);
    std::string buf;
    co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "bye\n", asio::use_awaitable);
    // Closing without a close alert ends the server's input as a plain close does.
    s.next_layer().close();
    co_return buf;
  };
  std::optional<std::string> serverGot, clientGot;
  asio::co_spawn(io, server(), [&](std::exception_ptr, std::string v) { serverGot = v; });
  asio::co_spawn(io, client(), [&](std::exception_ptr e, std::string v) {
    if (!e) clientGot = v;
  });
  ASSERT_TRUE(testing::runUntil(
      io, [&] { return serverGot && clientGot; }, 10s));
  EXPECT_EQ(*serverGot, "isready\n");
  EXPECT_EQ(*clientGot, "readyok\n" + longLine + "bye\n");
  EXPECT_EQ(appRecords, 3);
}

TEST(ClientConn, HandshakeEndsAtItsLimitWithATimeout) {
  asio::io_context io;
  Loopback lo(io);
  tcp::socket silent(io);
  silent.connect(lo.endpoint());
  auto server = [&]() -> asio::awaitable<Error> {
    auto [aec, sock] = co_await lo.acceptor.async_accept(kTupleAwaitable);
    ClientConn conn(std::move(sock), serverContext());
    co_return co_await conn.handshake(100ms);
  };
  auto start = std::chrono::steady_clock::now();
  std::optional<Error> err = testing::runFor(io, server(), 5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errTimeout())) << *err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(ClientConn, PlainConnectionNeedsNoHandshake) {
  asio::io_context io;
  Loopback lo(io);
  tcp::socket peer(io);
  peer.connect(lo.endpoint());
  asio::write(peer, asio::buffer("uci\n", 4));
  auto server = [&]() -> asio::awaitable<std::string> {
    auto [aec, sock] = co_await lo.acceptor.async_accept(kTupleAwaitable);
    ClientConn conn(std::move(sock), nullptr);
    EXPECT_FALSE(conn.tls());
    EXPECT_FALSE(co_await conn.handshake(1ms));
    LineReader<ClientConn> reader(conn, 64, 1024, "read");
    LineRead got = co_await reader.readLine();
    co_await conn.writeAll(asio::buffer("uciok\n", 6));
    co_return std::string(got.line);
  };
  EXPECT_EQ(testing::runFor(io, server(), 5s), "uci\n");
  char buf[6];
  asio::read(peer, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 6), "uciok\n");
}

}  // namespace
}  // namespace corvane
