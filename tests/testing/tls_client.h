// A TLS client for the tests: Asio's SSL stream on an io_context of its own, driven from the
// test's thread with a time limit on every step. It connects to 127.0.0.1, can check the
// server against an authority (and the host name "localhost"), can present a client
// certificate, and tells the fingerprint of the certificate the server presented. Used from
// one thread; the destructor closes the connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::testing {

struct TlsClientOptions {
  std::string caFile;    // check the server against this authority; empty: accept any
  std::string certFile;  // a client certificate to present, with its key
  std::string keyFile;
};

class TlsClient {
 public:
  // Connects and does the handshake within `limit`; error() tells how that went.
  explicit TlsClient(unsigned short port, const TlsClientOptions& opts = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Nothing when the connection and handshake succeeded; the reason otherwise.
  const Error& error() const { return err_; }
  // "sha256:<hex>" of the server's leaf certificate, empty before a handshake.
  std::string peerPin();

  void send(const std::string& bytes);
  // The next line with its line feed, or nothing on end of input, an error or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Hands every line (without its line feed) to `take` until it returns false, reading in
  // large chunks; false when the connection ends or `limit` passes first.
  bool readLines(const std::function<bool(std::string_view)>& take,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads lines until one equals `line` (without its line feed); false on end or time-out.
  bool readUntil(const std::string& line,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the connection ends (end of input, an alert or a reset) within `limit` with no
  // more lines.
  bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Closes the connection with a TCP reset and no close alert, as a client that vanishes does.
  void reset();
  // Sends the close alert, as a client that has finished sending does; reading goes on.
  void closeNotify();
  // Closes the sending side of the TCP connection (no alert: closeNotify() first for one).
  void shutdownWrite();
  // Closes the TCP connection without an alert (closeNotify() first for one).
  void close();
  // The TCP socket underneath, and its local end as "host:port".
  int fd();
  std::string localAddr();

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  // Made once the context holds the client's certificate: a stream takes what its context
  // holds when it is made.
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  std::string buf_;
  Error err_;
  bool ended_ = false;
};

}  // namespace corvane::testing
