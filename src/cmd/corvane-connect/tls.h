// The byte stream the relay speaks over: the TCP socket itself, or TLS on top of it. Linux
// uses OpenSSL (tls_openssl.cc), Windows its own TLS, SChannel (tls_windows.cc); both check
// the bridge's certificate the same way and word their failures the same way.
//
// Like a Socket, a Channel may be used from two threads at once as long as one only sends
// (and shuts down the sending side) while the other only receives: the relay's standard
// input thread sends while its main thread waits for the bridge. Neither waits for the other
// beyond the moment a TLS library call takes, so a line still leaves as soon as it is read
// and bytes from the bridge still reach the GUI as soon as they arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hostport.h"
#include "cmd/corvane-connect/platform.h"
#include "cmd/corvane-connect/settings.h"

namespace corvane::connect {

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends every byte of `data` at once (over TLS, one record per 16 KiB), or fails.
  virtual Error sendAll(std::string_view data) = 0;
  // One receive of at most `size` bytes: the count, 0 when the bridge has closed, or an error
  // (over TLS, worded for the user and starting "TLS with <server>: ": TLS 1.3 tells a client
  // that its certificate was refused only after the handshake, in place of the first answer).
  virtual Result<std::size_t> receive(char* buf, std::size_t size) = 0;
  // Ends the sending direction (over TLS: the close_notify alert, then the TCP half-close);
  // receiving goes on.
  virtual Error shutdownSend() = 0;
};

// The socket as it is: plain text.
class PlainChannel : public Channel {
 public:
  explicit PlainChannel(Socket sock) : sock_(std::move(sock)) {}
  Error sendAll(std::string_view data) override { return sock_.sendAll(data); }
  Result<std::size_t> receive(char* buf, std::size_t size) override {
    return sock_.receive(buf, size);
  }
  Error shutdownSend() override { return sock_.shutdownSend(); }

 private:
  Socket sock_;
};

// The TLS handshake with the bridge on `sock`, which must be over by `deadline` (`limit` is
// the whole connect limit, for the message). The bridge's certificate is checked against
// `tls.caFile` or the system's authorities and must name `target.host` (a DNS name, sent as
// SNI, or an IP address); with `tls.pin` it must be exactly that certificate instead. The
// error's message says what failed for the user, starting "TLS with <server>: ".
Result<std::unique_ptr<Channel>> startTls(Socket sock, const TlsSettings& tls,
                                          const HostPort& target, const std::string& server,
                                          std::chrono::steady_clock::time_point deadline,
                                          Duration limit);

// Whether `host` is an IP address literal (IPv4 or IPv6), checked against the certificate's
// IP addresses rather than its DNS names.
bool isIpLiteral(const std::string& host);

}  // namespace corvane::connect
