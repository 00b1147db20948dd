// TLS with OpenSSL, on Linux. The socket turns non-blocking for the whole session: one SSL
// object may not be used by two threads at once, so every SSL call holds the channel's mutex,
// and a thread that has to wait for the socket releases it and waits in poll(2), where the
// other thread's send or receive goes on meanwhile.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "cmd/corvane-connect/tls.h"

namespace corvane::connect {

namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The reason of OpenSSL's most recent error on this thread, or `fallback`.
std::string sslReason(const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : fallback;
}

// Waits until the socket is ready for `events`, or `timeoutMs` (-1: no limit) has passed;
// false on a time-out.
bool waitFor(int fd, short events, int timeoutMs) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

// The error after a failed SSL call other than a wish to read or write, worded for the user.
// TLS 1.3 tells a client that its certificate was refused only after the handshake, with an
// alert that arrives in place of the first answer.
Error sessionError(int sslError, const std::string& server) {
  std::string what;
  if (sslError == SSL_ERROR_SYSCALL && errno != 0) {
    what = Error::fromErrno(errno).message();
  } else {
    switch (ERR_GET_REASON(ERR_peek_last_error())) {
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        what = "the bridge wants a client certificate (-tls-cert, -tls-key)";
        break;
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        what = "the bridge refused the client certificate";
        break;
      default: what = sslReason("TLS failure");
    }
  }
  return Error::make(fmt::format("TLS with {}: {}", server, what));
}

class OpensslChannel : public Channel {
 public:
  OpensslChannel(Socket sock, CtxPtr ctx, SslPtr ssl, std::string server)
      : sock_(std::move(sock)), ctx_(std::move(ctx)), ssl_(std::move(ssl)),
        server_(std::move(server)) {}

  Error sendAll(std::string_view data) override {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(ssl_.get(), data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_.get(), n);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return sessionError(e, server_);
      lock.unlock();
      // A write that needs to read first (a renegotiation, which the bridge never starts)
      // may have its bytes taken by the receiving thread: it looks again every 10 ms.
      if (e == SSL_ERROR_WANT_WRITE) {
        waitFor(fd(), POLLOUT, -1);
      } else {
        waitFor(fd(), POLLIN, 10);
      }
      lock.lock();
    }
    return {};
  }

  Result<std::size_t> receive(char* buf, std::size_t size) override {
    std::unique_lock lock(mu_);
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) return static_cast<std::size_t>(n);
      int e = SSL_get_error(ssl_.get(), n);
      if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return sessionError(e, server_);
      lock.unlock();
      waitFor(fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1);
      lock.lock();
    }
  }

  Error shutdownSend() override {
    std::unique_lock lock(mu_);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_shutdown(ssl_.get());
      if (rc >= 0) break;  // close_notify sent
      int e = SSL_get_error(ssl_.get(), rc);
      if (e != SSL_ERROR_WANT_WRITE) break;  // the TCP half-close below still ends the input
      lock.unlock();
      waitFor(fd(), POLLOUT, -1);
      lock.lock();
    }
    return sock_.shutdownSend();
  }

 private:
  int fd() const { return static_cast<int>(sock_.handle()); }

  Socket sock_;
  CtxPtr ctx_;
  SslPtr ssl_;
  std::string server_;
  std::mutex mu_;
};

std::string hexOf(const unsigned char* bytes, unsigned int n) {
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Why the bridge's certificate was not accepted.
std::string verifyFailure(long result, const HostPort& target) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "the bridge's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "the bridge's certificate is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("the bridge's certificate is not for {} (host name mismatch)", target.host);
    default:
      return fmt::format("the bridge's certificate is not trusted ({})",
                         X509_verify_cert_error_string(result));
  }
}

// Why a handshake failed.
std::string handshakeFailure(SSL* ssl, int sslError, const TlsSettings& tls, const HostPort& target) {
  long verified = SSL_get_verify_result(ssl);
  if (tls.pin.empty() && verified != X509_V_OK) return verifyFailure(verified, target);
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(e)) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_UNKNOWN_PROTOCOL:
        return "the bridge does not speak TLS (is it a plain-text port?)";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "the bridge closed the connection during the handshake (is it a plain-text port?)";
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "the bridge offers no TLS version from 1.2 on";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return tls.certFile.empty()
                   ? "handshake refused (does the bridge want a client certificate? -tls-cert, "
                     "-tls-key)"
                   : "handshake refused by the bridge";
      default: break;
    }
  }
  if (sslError == SSL_ERROR_SYSCALL && errno != 0) {
    return "handshake failed: " + Error::fromErrno(errno).message();
  }
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
    return "the bridge closed the connection during the handshake (is it a plain-text port?)";
  }
  return "handshake failed: " + sslReason("unknown error");
}

// The context: TLS 1.2 and later, the library's secure defaults, no compression, no
// renegotiation; the authorities to trust, or none but the pin; the client certificate.
Result<CtxPtr> makeContext(const TlsSettings& tls) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::make("cannot start TLS: " + sslReason("out of memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!tls.pin.empty()) {
    // Any chain passes the library's check; the pin is compared after the handshake, before
    // a single byte of the session is sent.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!tls.caFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), tls.caFile.c_str(), nullptr) != 1) {
        return Error::make(fmt::format("cannot read the certificate authority {}: {}", tls.caFile,
                                       sslReason("no certificate in it")));
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Error::make("cannot read the system's certificate authorities: " +
                         sslReason("unknown error"));
    }
  }
  if (!tls.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.certFile.c_str()) != 1) {
      return Error::make(fmt::format("cannot read the client certificate {}: {}", tls.certFile,
                                     sslReason("no certificate in it")));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error::make(fmt::format("cannot read the client key {}: {}", tls.keyFile,
                                     sslReason("no key in it")));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      return Error::make(fmt::format("the client key {} does not belong to the certificate {}",
                                     tls.keyFile, tls.certFile));
    }
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Channel>> startTls(Socket sock, const TlsSettings& tls,
                                          const HostPort& target, const std::string& server,
                                          Clock::time_point deadline, Duration limit) {
  auto fail = [&](const std::string& what) {
    return Error::make(fmt::format("TLS with {}: {}", server, what));
  };
  Result<CtxPtr> ctx = makeContext(tls);
  if (!ctx.ok()) return ctx.err;
  SslPtr ssl(SSL_new(ctx.value.get()));
  const int fd = static_cast<int>(sock.handle());
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail(sslReason("cannot start TLS"));
  if (isIpLiteral(target.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
    SSL_set1_host(ssl.get(), target.host.c_str());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int e = SSL_get_error(ssl.get(), rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      return fail(handshakeFailure(ssl.get(), e, tls, target));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !waitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                              static_cast<int>(std::min<std::int64_t>(left, INT_MAX)))) {
      return fail(fmt::format("no TLS answer within {} (is it a plain-text port?)",
                              formatDuration(limit)));
    }
  }
  if (!tls.pin.empty()) {
    X509Ptr peer(SSL_get1_peer_certificate(ssl.get()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!peer || X509_digest(peer.get(), EVP_sha256(), md, &n) != 1) {
      return fail("the bridge sent no certificate");
    }
    std::string got = "sha256:" + hexOf(md, n);
    if (got != tls.pin) {
      return fail(fmt::format("the bridge's certificate does not match the pin (its pin is {})", got));
    }
  }
  return std::unique_ptr<Channel>(std::make_unique<OpensslChannel>(
      std::move(sock), std::move(ctx.value), std::move(ssl), server));
}

}  // namespace corvane::connect
