/*
 * Tests ClientConn over a loopback TCP connection, with an asio::ssl::stream or a plain socket as
 * the client. Each test runs a server coroutine, which accepts one connection and wraps it in
 * ClientConn, beside a client coroutine on one io_context, until both results are in or a time
 * limit passes. Events order the two sides where the test depends on what the kernel or OpenSSL
 * holds at a given moment. appRecords is global state shared by countRecords and the one test that
 * reads it, which resets it first.
 */
#include "io/client_conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include "io/async.h"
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
  // Port 0 lets the kernel pick a free port; endpoint() reports it for the client to connect to.
  explicit Loopback(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
};

// Loads the test CA's server certificate and key; a failed load fails the test through EXPECT_TRUE
// and prints the loader's error.
std::shared_ptr<asio::ssl::context> serverContext() {
  Result<TlsServerContext> loaded =
      loadTlsContext({testing::testCa().serverCert, testing::testCa().serverKey, ""});
  EXPECT_TRUE(loaded.ok()) << loaded.err;
  return loaded.value.ctx;
}

// Application-data records the client has received (TLS 1.2, where the record header tells
// the content type).
int appRecords = 0;
// Installed as the client's message callback: counts only incoming headers (writeP zero) whose
// first byte, the content type, is application data.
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
  // Capped at TLS 1.2 because under TLS 1.3 every encrypted record's outer type reads as
  // application data, handshake messages included, and the count would be wrong.
  SSL_CTX_set_max_proto_version(clientCtx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_msg_callback(clientCtx.native_handle(), countRecords);
  appRecords = 0;
  // 10001 bytes fits in one 16 KiB record, so writeAll must send it whole; with readyok and bye
  // the client should count exactly 3 application records.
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
    // The client closed its TCP socket without a close alert, and readLine must report errEOF, as
    // it would for a plain client.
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
  // Three writes, three records: no line was split across records or merged with another.
  EXPECT_EQ(appRecords, 3);
}

// A line offered while the socket's send buffer is full is not lost or cut: the wait
// finishes the same record, and the client reads every line whole and in order.
TEST(ClientConn, TlsLineWrittenIntoAFullSocketBufferCompletesWhole) {
  asio::io_context io;
  Loopback lo(io);
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  Event blocked(io.get_executor());
  const std::string pad(1000, 'p');
  auto lineText = [&](int i) { return std::to_string(i) + " " + pad + "\n"; };

  auto server = [&]() -> asio::awaitable<int> {
    auto [aec, sock] = co_await lo.acceptor.async_accept(kTupleAwaitable);
    // A 4096-byte send buffer, with the client's small receive buffer and no reads, fills after a
    // few 1 KiB lines, so would_block comes early. Running all 100000 lines returns -1, which
    // fails ASSERT_GT.
    sock.set_option(asio::socket_base::send_buffer_size(4096));
    ClientConn conn(std::move(sock), serverContext());
    if (Error err = co_await conn.handshake(5s)) {
      ADD_FAILURE() << err;
      co_return -1;
    }
    for (int i = 0; i < 100000; ++i) {
      const std::string line = lineText(i);
      // Either the whole line goes, or would_block; writeAll with the same buffer then finishes
      // the record OpenSSL already began, so the line is neither lost nor sent twice.
      auto [ec, n] = conn.tlsTryWrite(asio::buffer(line));
      if (ec == asio::error::would_block) {
        blocked.raise();
        auto [wec, wn] = co_await conn.writeAll(asio::buffer(line));
        EXPECT_FALSE(wec) << wec.message();
        EXPECT_EQ(wn, line.size());
        co_await conn.writeAll(asio::buffer("end\n", 4));
        co_return i + 1;
      }
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, line.size());
    }
    co_return -1;
  };
  auto client = [&]() -> asio::awaitable<std::string> {
    asio::ssl::stream<tcp::socket> s(io, clientCtx);
    s.next_layer().open(tcp::v4());
    // Set before connect, so the small buffer applies to the connection from its start.
    s.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    co_await s.next_layer().async_connect(lo.endpoint(), asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await blocked.wait();  // nothing is read until the server's buffer is full
    std::string buf;
    co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "end\n", asio::use_awaitable);
    co_return buf;
  };
  std::optional<int> lines;
  std::optional<std::string> clientGot;
  asio::co_spawn(io, server(), [&](std::exception_ptr, int v) { lines = v; });
  asio::co_spawn(io, client(), [&](std::exception_ptr e, std::string v) {
    if (!e) clientGot = v;
  });
  ASSERT_TRUE(testing::runUntil(
      io, [&] { return lines && clientGot; }, 10s));
  ASSERT_GT(*lines, 0);
  std::string want;
  // Rebuilding every expected line proves the client got them all, whole and in order.
  for (int i = 0; i < *lines; ++i) want += lineText(i);
  EXPECT_EQ(*clientGot, want + "end\n");
}

// Records that arrived together are taken from the socket at once; the second is delivered
// from what OpenSSL holds, without waiting for the socket (which stays silent).
TEST(ClientConn, TlsReadDeliversBufferedRecordsWithoutWaitingForTheSocket) {
  asio::io_context io;
  Loopback lo(io);
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  Event handshaken(io.get_executor());
  Event sent(io.get_executor());
  Event done(io.get_executor());

  auto server = [&]() -> asio::awaitable<std::string> {
    auto [aec, sock] = co_await lo.acceptor.async_accept(kTupleAwaitable);
    ClientConn conn(std::move(sock), serverContext());
    if (Error err = co_await conn.handshake(5s)) co_return "handshake: " + err.message();
    // The server signals and then waits for sent, so both records sit in the kernel before the
    // first read.
    handshaken.raise();
    co_await sent.wait();
    std::string got;
    char buf[64];
    // One receive takes both records from the socket into ClientConn's input buffer; this read
    // returns only the first line.
    auto [ec1, n1] = co_await conn.async_read_some(asio::buffer(buf), kTupleAwaitable);
    EXPECT_FALSE(ec1) << ec1.message();
    got.append(buf, n1);
    // The kernel holds nothing more: the rest is inside OpenSSL.
    char c;
    // With MSG_PEEK and MSG_DONTWAIT, recv returns -1 on an empty queue, showing the second record
    // already left the kernel.
    EXPECT_LT(::recv(conn.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT), 0);
    // Must finish from bytes ClientConn already holds: the client sends nothing more until done,
    // so a read that waited on the socket would hang until runUntil's 10 s limit.
    auto [ec2, n2] = co_await conn.async_read_some(asio::buffer(buf), kTupleAwaitable);
    EXPECT_FALSE(ec2) << ec2.message();
    got.append(buf, n2);
    done.raise();
    co_return got;
  };
  auto client = [&]() -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> s(io, clientCtx);
    co_await s.next_layer().async_connect(lo.endpoint(), asio::use_awaitable);
    co_await s.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await handshaken.wait();  // both records reach the socket after the handshake's reads
    co_await asio::async_write(s, asio::buffer("uci\n", 4), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer("isready\n", 8), asio::use_awaitable);
    sent.raise();
    // Staying open keeps the second read from finishing with an end of input instead.
    co_await done.wait();  // stays connected and silent until the server has read
  };
  std::optional<std::string> serverGot;
  asio::co_spawn(io, server(), [&](std::exception_ptr, std::string v) { serverGot = v; });
  asio::co_spawn(io, client(), asio::detached);
  ASSERT_TRUE(testing::runUntil(io, [&] { return serverGot.has_value(); }, 10s));
  EXPECT_EQ(*serverGot, "uci\nisready\n");
}

TEST(ClientConn, HandshakeEndsAtItsLimitWithATimeout) {
  asio::io_context io;
  Loopback lo(io);
  // Connects but never sends a ClientHello, so the handshake can only end at its limit.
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
  // At least 100 ms elapsed: the handshake waited out its whole limit and did not fail early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(ClientConn, PlainConnectionNeedsNoHandshake) {
  asio::io_context io;
  Loopback lo(io);
  tcp::socket peer(io);
  peer.connect(lo.endpoint());
  // Written before accept; the bytes wait in the kernel until LineReader reads them through the
  // plain async_read_some.
  asio::write(peer, asio::buffer("uci\n", 4));
  auto server = [&]() -> asio::awaitable<std::string> {
    auto [aec, sock] = co_await lo.acceptor.async_accept(kTupleAwaitable);
    // A null context gives a plain connection, whose handshake returns no error at once, even with
    // a 1 ms limit.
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
  // A blocking read of exactly 6 bytes, run after runFor has returned.
  asio::read(peer, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 6), "uciok\n");
}

}  // namespace
}  // namespace corvane
