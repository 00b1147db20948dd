/*
 * Builds the server TLS context from PEM files: each file is read whole under a size limit, the
 * leaf certificate and key are parsed and matched first so a failure names its file, then an Asio
 * SSL context gets its protocol floor, options, session id context and client verification. The
 * parsed leaf also yields the pin, subject and expiry returned beside the context. OpenSSL's error
 * queue is cleared on the failure paths so no stale reason reaches a later call.
 */
#include "io/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "io/unique_fd.h"

namespace corvane {

namespace {

// A PEM file is small; anything larger than this is not one.
constexpr std::size_t kPemFileLimit = 1 << 20;

// Reads to end of file, retrying reads interrupted by a signal. A directory opens fine and fails
// at read with EISDIR, hence the "read" in that error. The limit is checked after each append, so
// up to one buffer past it is held before the error.
Result<std::string> readPemFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::fromErrno(errno, "open", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kPemFileLimit) {
      return Error::make(fmt::format("{}: larger than {} bytes", path, kPemFileLimit));
    }
  }
  return out;
}

// The reason OpenSSL gave last (the queue is emptied), or `fallback` when it gave none.
std::string takeSslError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string out = fallback;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason) out = reason;
  }
  // ERR_peek_last_error leaves the queue as it was; clearing it keeps older entries from surfacing
  // as the reason of a later failure.
  ERR_clear_error();
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memoryBio(const std::string& pem) {
  // BIO_new_mem_buf reads `pem` in place, so the string must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// "sha256:<hex>" of the certificate's DER bytes.
std::string leafPin(X509* leaf) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf, EVP_sha256(), md, &n) != 1) return {};
  std::string out = "sha256:";
  // Each digest byte becomes two lowercase hex digits: SHA-256's 32 bytes give 64 after the
  // prefix.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string leafSubject(X509* leaf) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The subject goes into a memory BIO as one RFC 2253 line and is copied out.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(leaf), 0, XN_FLAG_RFC2253);
  return bioText(bio.get());
}

std::string leafExpiry(X509* leaf) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return {};
  char buf[32];
  // ASN1_TIME_to_tm gives UTC, hence the Z; the format makes 14 digits and 6 separators, 20
  // characters, within the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Both PEM texts parsed, and the key checked against the leaf, before the context sees them:
// each failure then names the file it comes from.
Error checkPair(const TlsFiles& files, const std::string& certPem, const std::string& keyPem,
                X509Ptr& leaf) {
  BioPtr certBio = memoryBio(certPem);
  // Only the first certificate in the text is read: the leaf, whose key must match.
  leaf.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    return Error::make(fmt::format("tls certificate {}: no PEM certificate in it ({})", files.cert,
                                   takeSslError("unreadable")));
  }
  BioPtr keyBio = memoryBio(keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return Error::make(fmt::format("tls key {}: no unencrypted PEM private key in it ({})",
                                   files.key, takeSslError("unreadable")));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::make(
        fmt::format("tls key {} does not match certificate {}", files.key, files.cert));
  }
  return {};
}

Error sslError(std::string_view what, const std::string& path, const std::error_code& ec) {
  ERR_clear_error();
  return Error::make(fmt::format("tls {} {}: {}", what, path, ec.message()));
}

}  // namespace

Result<TlsServerContext> loadTlsContext(const TlsFiles& files) {
  Result<std::string> certPem = readPemFile(files.cert);
  if (!certPem.ok()) return Error::wrap("tls certificate", certPem.err);
  Result<std::string> keyPem = readPemFile(files.key);
  if (!keyPem.ok()) return Error::wrap("tls key", keyPem.err);
  Result<std::string> caPem;
  // Without a client authority no third file is read, and caPem is used only in the branch below
  // that has the same test.
  if (!files.clientCa.empty()) {
    caPem = readPemFile(files.clientCa);
    if (!caPem.ok()) return Error::wrap("tls client authority", caPem.err);
  }
  X509Ptr leaf;
  // Parsing before any context exists lets a bad file be reported with its own name and role.
  if (Error err = checkPair(files, certPem.value, keyPem.value, leaf)) return err;

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  std::error_code ec;
  // The chain call loads the leaf and any intermediates after it from the same text.
  ctx->use_certificate_chain(asio::buffer(certPem.value), ec);
  if (ec) return sslError("certificate", files.cert, ec);
  ctx->use_private_key(asio::buffer(keyPem.value), asio::ssl::context::pem, ec);
  if (ec) return sslError("key", files.key, ec);
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error::make(
        fmt::format("tls key {} does not match certificate {}", files.key, files.cert));
  }
  // A resumed session must come back to the same kind of context (with or without client
  // certificates); OpenSSL refuses resumption with client verification without this.
  static constexpr unsigned char kSessionContext[] = "corvane";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (!files.clientCa.empty()) {
    ctx->add_certificate_authority(asio::buffer(caPem.value), ec);
    if (ec) return sslError("client authority", files.clientCa, ec);
    // fail_if_no_peer_cert makes a client without a certificate fail the handshake instead of
    // passing unverified.
    ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_none);
  }
  // The leaf is still owned by its X509Ptr here and is freed on return, after the three texts are
  // taken from it.
  return TlsServerContext{std::move(ctx), leafPin(leaf.get()), leafSubject(leaf.get()),
                          leafExpiry(leaf.get())};
}

}  // namespace corvane
