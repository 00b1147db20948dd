/*
 * Runs each TlsClient call as one coroutine on the client's private io_context through runFor. A
 * deadline timer races the socket operation with the awaitable `||` operator, which cancels the
 * loser. buf_ holds bytes read but not yet handed out, and all three read methods share it, so a
 * line buffered by one is seen by the next. ended_ records that the stream has ended, whether by a
 * read error or end of input or by reset() or close(); after that, reads return without touching
 * the socket.
 */
#include "testing/tls_client.h"

#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "io/async.h"
#include "testing/harness.h"

namespace corvane::testing {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

TlsClient::TlsClient(unsigned short port, const TlsClientOptions& opts,
                     std::chrono::milliseconds limit)
    : ctx_(asio::ssl::context::tls_client) {
  std::error_code ec;
  // With an authority given, the server's chain and the name "localhost" are checked; without one,
  // any certificate is accepted.
  if (!opts.caFile.empty()) {
    ctx_.load_verify_file(opts.caFile, ec);
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    ctx_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  } else {
    ctx_.set_verify_mode(asio::ssl::verify_none);
  }
  // Skipped when loading the authority failed, so that error is kept in ec.
  if (!ec && !opts.certFile.empty()) {
    ctx_.use_certificate_chain_file(opts.certFile, ec);
    if (!ec) ctx_.use_private_key_file(opts.keyFile, asio::ssl::context::pem, ec);
  }
  // The stream is made even on error, so the destructor and the other members always find stream_
  // set.
  stream_.emplace(io_, ctx_);
  if (ec) {
    err_ = Error::fromCode(ec, "client files");
    return;
  }
  // Sends "localhost" as the SNI name in the ClientHello.
  SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
  auto connect = [this, port, limit]() -> asio::awaitable<Error> {
    auto [cec] = co_await stream_->next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTupleAwaitable);
    if (cec) co_return Error::fromCode(cec, "connect");
    // The deadline starts after the connect, so it limits only the handshake; runFor's outer limit
    // bounds the connect.
    asio::steady_timer deadline(io_, limit);
    auto got =
        co_await (stream_->async_handshake(asio::ssl::stream_base::client, kTupleAwaitable) ||
                  deadline.async_wait(kTupleAwaitable));
    // Index 1 means the timer finished first, and the handshake was cancelled.
    if (got.index() == 1) co_return errTimeout();
    auto [hec] = std::get<0>(got);
    co_return Error::fromCode(hec, "handshake");
  };
  // The outer limit is 5 s longer than the inner one; an empty result means the coroutine did not
  // finish within it.
  err_ = runFor(io_, connect(), limit + std::chrono::seconds(5))
             .value_or(Error::make("handshake did not end"));
}

TlsClient::~TlsClient() {
  std::error_code ec;
  stream_->next_layer().close(ec);
}

void TlsClient::reset() {
  std::error_code ec;
  // Linger on with a zero timeout makes close() send a TCP reset.
  stream_->next_layer().set_option(asio::socket_base::linger(true, 0), ec);
  stream_->next_layer().close(ec);
  ended_ = true;
}

void TlsClient::closeNotify() {
  // The shutdown writes the alert and then waits for the server's, which a bridge never
  // sends: once the loop has nothing ready the alert is on its way, and the wait is cancelled
  // so that reads can go on.
  stream_->async_shutdown([](std::error_code) {});
  // A stopped io_context must be restarted before poll() will run handlers again.
  io_.restart();
  io_.poll();
  std::error_code ec;
  // Cancelling the socket aborts the shutdown's pending read for the server's alert.
  stream_->next_layer().cancel(ec);
  io_.restart();
  io_.poll();
}

void TlsClient::shutdownWrite() {
  std::error_code ec;
  stream_->next_layer().shutdown(tcp::socket::shutdown_send, ec);
}

void TlsClient::close() {
  std::error_code ec;
  stream_->next_layer().close(ec);
  ended_ = true;
}

int TlsClient::fd() { return stream_->next_layer().native_handle(); }

std::string TlsClient::localAddr() {
  std::error_code ec;
  auto ep = stream_->next_layer().local_endpoint(ec);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string TlsClient::peerPin() {
  // The `get1` call returns a counted reference, which is released after hashing.
  X509* leaf = SSL_get1_peer_certificate(stream_->native_handle());
  if (!leaf) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(leaf, EVP_sha256(), md, &n);
  X509_free(leaf);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

void TlsClient::send(const std::string& bytes) {
  // The bytes are captured by value, so the coroutine keeps its own copy for the whole write.
  auto write = [this, bytes]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), kTupleAwaitable);
    (void)n;
    co_return !ec;
  };
  // The result is dropped: a failed or timed-out write is not reported.
  runFor(io_, write(), std::chrono::seconds(5));
}

std::optional<std::string> TlsClient::readLine(std::chrono::milliseconds limit) {
  auto read = [this, limit]() -> asio::awaitable<std::optional<std::string>> {
    if (ended_) co_return std::nullopt;
    asio::steady_timer deadline(io_, limit);
    auto got = co_await (
        asio::async_read_until(*stream_, asio::dynamic_buffer(buf_), '\n', kTupleAwaitable) ||
        deadline.async_wait(kTupleAwaitable));
    if (got.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(got);
    if (ec) {
      ended_ = true;
      co_return std::nullopt;
    }
    // n counts up to and including the line feed; bytes read past it stay in buf_ for the next
    // read.
    std::string line = buf_.substr(0, n);
    buf_.erase(0, n);
    co_return line;
  };
  return runFor(io_, read(), limit + std::chrono::seconds(5)).value_or(std::nullopt);
}

bool TlsClient::readLines(const std::function<bool(std::string_view)>& take,
                          std::chrono::milliseconds limit) {
  auto read = [&]() -> asio::awaitable<bool> {
    asio::steady_timer deadline(io_, limit);
    std::vector<char> chunk(1 << 16);
    for (;;) {
      // Lines already in buf_ go to `take` before any new read.
      if (takeLines(buf_, take)) co_return true;
      if (ended_) co_return false;
      auto got = co_await (stream_->async_read_some(asio::buffer(chunk), kTupleAwaitable) ||
                           deadline.async_wait(kTupleAwaitable));
      if (got.index() == 1) co_return false;
      auto [ec, n] = std::get<0>(got);
      // Bytes that arrive together with an error are still kept before the stream is marked ended.
      buf_.append(chunk.data(), n);
      if (ec) ended_ = true;
    }
  };
  return runFor(io_, read(), limit + std::chrono::seconds(5)).value_or(false);
}

bool TlsClient::readUntil(const std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::optional<std::string> got = readLine(left);
    if (!got) return false;
    // readLine() keeps the line feed, so one is appended to `line` before comparing.
    if (*got == line + "\n") return true;
  }
}

bool TlsClient::waitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Any line means the connection is still open; that line is consumed and lost.
    if (readLine(left)) return false;
  }
  return true;
}

}  // namespace corvane::testing
