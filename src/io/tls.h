// TLS for the engine ports: the server context, loaded from PEM files with OpenSSL through
// Asio's SSL support. A context is built whole by loadTlsContext (which reads files and so
// runs before the io_context starts or on the blocking pool), is never changed afterwards and
// is shared: the listener hands the current one to every connection it accepts, and each
// connection's stream keeps its own reference, so a context replaced by a reload lives until
// the last session that uses it has ended.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane {

// The files of the engine ports' TLS. Empty cert and key: TLS is off. An empty clientCa: any
// client may connect (the token still applies); otherwise only clients whose certificate that
// authority signed.
struct TlsFiles {
  std::string cert;      // the server's certificate chain, leaf first
  std::string key;       // the private key of the leaf
  std::string clientCa;  // the authority of the client certificates
};

// A loaded context and what the log says about it.
struct TlsServerContext {
  std::shared_ptr<asio::ssl::context> ctx;
  std::string pin;      // "sha256:<hex>" of the leaf certificate, what a client pins
  std::string subject;  // the leaf's subject, one line
  std::string expires;  // the leaf's notAfter, as OpenSSL prints it
};

// Reads the files and builds a server context: TLS 1.2 and 1.3 only, the library's default
// ciphers, no compression, no renegotiation, the key checked against the certificate, and with
// a client authority, a certificate demanded of every client. Blocking (file reads). The error
// names the file and what is wrong with it ("tls certificate /etc/c.pem: open: no such file
// or directory", "tls key /etc/k.pem does not match certificate /etc/c.pem").
Result<TlsServerContext> loadTlsContext(const TlsFiles& files);

}  // namespace corvane
