// TLS with SChannel, Windows' own TLS: nothing to ship beside the .exe, and the system's
// certificate store as the default authorities. TLS 1.2 (the version every Windows 10 offers
// through this interface). SChannel leaves the checks of the bridge's certificate to the
// program (manual validation): the pin, or the chain through CryptoAPI and the host name.
//
// The socket stays blocking. The receiving thread reads records from the socket itself and
// the sending thread writes its own; only the calls on the shared security context
// (EncryptMessage, DecryptMessage) hold the channel's mutex, so neither thread waits for the
// other's socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <bcrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "cmd/corvane-connect/tls.h"

namespace corvane::connect {

namespace {

using Clock = std::chrono::steady_clock;

// Bits for the fdwChecks of the SSL policy in verifyChain: the first only when a CA file is given,
// the second only for an IP-literal host, whose address is then checked by namesAddress instead.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;     // SECURITY_FLAG_IGNORE_UNKNOWN_CA
constexpr DWORD kIgnoreCnInvalid = 0x00001000;     // SECURITY_FLAG_IGNORE_CERT_CN_INVALID
// Request flags for every InitializeSecurityContextW call: ALLOCATE_MEMORY makes SChannel allocate
// each output token, which the handshake loop frees with FreeContextBuffer; MANUAL_CRED_VALIDATION
// leaves the certificate checks to startTls.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Two calls: the first, with no output buffer, returns the count of wide characters needed, and
// the second fills a string of exactly that size; an empty input gives an empty result.
std::wstring wide(const std::string& utf8) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The status is printed as eight zero-padded hex digits.
std::string statusText(SECURITY_STATUS st) {
  return fmt::format("SChannel status 0x{:08x}", static_cast<unsigned long>(st));
}

// The owners of SSPI and CryptoAPI handles.
struct Credentials {
  // h means something only while valid is true; startTls sets it after AcquireCredentialsHandleW
  // succeeds, so the destructor frees only a handle that was acquired.
  CredHandle h{};
  bool valid = false;
  ~Credentials() {
    if (valid) ::FreeCredentialsHandle(&h);
  }
};
// Same pattern for the security context; startTls sets valid right after its first
// InitializeSecurityContextW call, so any later return deletes the context.
struct Context {
  CtxtHandle h{};
  bool valid = false;
  ~Context() {
    if (valid) ::DeleteSecurityContext(&h);
  }
};
// These deleters free certificates, stores and chains when their unique_ptr leaves scope, covering
// every early return in verifyChain and startTls.
struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { ::CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StoreClose {
  void operator()(void* s) const { ::CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { ::CertFreeCertificateChain(c); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

class SchannelChannel : public Channel {
 public:
  // pending holds bytes received after the last handshake message; they become the start of in_,
  // so the first receive decrypts them before reading the socket.
  SchannelChannel(Socket sock, std::unique_ptr<Credentials> cred, std::unique_ptr<Context> ctx,
                  SecPkgContext_StreamSizes sizes, std::string pending, std::string server)
      : sock_(std::move(sock)), cred_(std::move(cred)), ctx_(std::move(ctx)), sizes_(sizes),
        in_(std::move(pending)), server_(std::move(server)) {}

  // Cuts data into pieces of at most cbMaximumMessage and sends each as its own record; with a
  // maximum of 16384, 40000 bytes go out as records carrying 16384, 16384 and 7232 bytes. A
  // failure stops the loop, and records already written stay sent.
  Error sendAll(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
      SecBuffer bufs[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS st;
      {
        // Only EncryptMessage runs under the lock, since the context is shared with the receiving
        // thread's DecryptMessage; the socket write below happens without it.
        std::lock_guard lock(mu_);
        st = ::EncryptMessage(&ctx_->h, 0, &desc, 0);
      }
      if (st != SEC_E_OK) return fail(statusText(st));
      // The buffer was sized with the largest header and trailer; EncryptMessage rewrites the
      // three lengths, so the record is cut to their sum before it is sent.
      record.resize(bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
      if (Error err = sock_.sendAll(record)) return err;
      data.remove_prefix(n);
    }
    return {};
  }

  // Serves buffered plaintext first, then decrypts whatever records in_ holds, and reads the
  // socket only when neither step yields data; it returns 0 after close_notify or at the end of
  // the TCP stream.
  Result<std::size_t> receive(char* buf, std::size_t size) override {
    for (;;) {
      if (!plain_.empty()) {
        std::size_t n = std::min(size, plain_.size());
        std::memcpy(buf, plain_.data(), n);
        plain_.erase(0, n);
        return n;
      }
      if (!in_.empty()) {
        // DecryptMessage works in place on in_ and rewrites the buffer types: one becomes DATA
        // with the plaintext, and one may become EXTRA holding the bytes of the following record.
        SecBuffer bufs[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                             {0, SECBUFFER_EMPTY, nullptr},
                             {0, SECBUFFER_EMPTY, nullptr},
                             {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS st;
        {
          std::lock_guard lock(mu_);
          st = ::DecryptMessage(&ctx_->h, &desc, 0, nullptr);
        }
        // Each of these three statuses means a whole record was consumed, so its plaintext and any
        // leftover bytes are collected the same way.
        if (st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED || st == SEC_I_RENEGOTIATE) {
          std::string extra;
          std::size_t got = 0;
          for (const SecBuffer& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA) {
              // Copied out at once because pvBuffer points into in_, which is replaced two steps
              // below.
              plain_.append(static_cast<char*>(b.pvBuffer), b.cbBuffer);
              got += b.cbBuffer;
            }
            if (b.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
          }
          // The leftover bytes become all of in_; without an EXTRA buffer in_ ends up empty.
          in_ = std::move(extra);
          // The bridge's close_notify: Windows says SEC_I_CONTEXT_EXPIRED, wine's SChannel a
          // record with nothing in it (the bridge's TLS library never sends empty records).
          if (st == SEC_I_CONTEXT_EXPIRED || (st == SEC_E_OK && got == 0)) {
            // Anything after close_notify is dropped; once plain_ is drained, every later call
            // returns 0.
            closed_ = true;
            in_.clear();
          }
          // Plaintext from this record stays in plain_, but the call still fails.
          if (st == SEC_I_RENEGOTIATE) return fail("the bridge asked for a renegotiation");
          continue;
        }
        // SEC_E_INCOMPLETE_MESSAGE means in_ holds only part of a record, so control falls through
        // to read more bytes.
        if (st != SEC_E_INCOMPLETE_MESSAGE) return fail(statusText(st));
      }
      if (closed_) return std::size_t{0};
      // A record longer than one read is assembled across several reads through the
      // SEC_E_INCOMPLETE_MESSAGE path.
      char chunk[16 * 1024 + 512];
      Result<std::size_t> got = sock_.receive(chunk, sizeof chunk);
      if (!got.ok()) return got.err;
      // A TCP end without close_notify also returns 0, the same as a clean close.
      if (got.value == 0) return std::size_t{0};
      in_.append(chunk, got.value);
    }
  }

  // The TCP half-close alone: the bridge reads the end of input either way.
  Error shutdownSend() override { return sock_.shutdownSend(); }

 private:
  // Builds the same "TLS with <server>: ..." text as the fail lambda in startTls.
  Error fail(const std::string& what) const {
    return Error::make(fmt::format("TLS with {}: {}", server_, what));
  }

  Socket sock_;
  // Declared before ctx_, so the context is deleted before the credentials it was created from.
  std::unique_ptr<Credentials> cred_;
  std::unique_ptr<Context> ctx_;
  SecPkgContext_StreamSizes sizes_;
  // Guards only the calls on ctx_; the socket and the two buffers are not under it.
  std::mutex mu_;
  std::string in_;     // received bytes not yet decrypted (receiving thread only)
  std::string plain_;  // decrypted bytes not yet handed out (receiving thread only)
  std::string server_;
  bool closed_ = false;
};

// Two lowercase digits per byte, so the bytes 0x0a and 0xff give "0aff".
std::string hexOf(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// "sha256:<hex>" of a certificate's DER bytes.
Result<std::string> pinOf(const CERT_CONTEXT* cert) {
  // Hashes the whole DER encoding. startTls compares the result as a string, so a pin must have
  // the same prefix and lowercase hex to match. The provider is closed before the status is
  // checked, so it is released on both paths.
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return Error::make("SHA-256 is not available");
  }
  unsigned char md[32];
  NTSTATUS st = ::BCryptHash(alg, nullptr, 0, cert->pbCertEncoded, cert->cbCertEncoded, md, sizeof md);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(st)) return Error::make("SHA-256 failed");
  return "sha256:" + hexOf(md, sizeof md);
}

// A memory store with every certificate of a PEM file.
Result<StorePtr> readAuthorities(const std::string& path) {
  // Each BEGIN marker is paired with the first END marker after it; a block that does not decode
  // is skipped, a BEGIN with no END ends the scan, and only a file with no usable certificate
  // fails.
  Result<std::string> text = readTextFile(path);
  if (!text.ok()) return Error::wrap("cannot read the certificate authority " + path, text.err);
  StorePtr store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return Error::make("cannot open a certificate store");
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  for (std::size_t at = text.value.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.value.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    std::size_t end = text.value.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string pem = text.value.substr(at, end + kEnd.size() - at);
    DWORD n = 0;
    // First call with no output buffer, to learn the DER size n for the vector.
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &n, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(n);
    if (::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                               der.data(), &n, nullptr, nullptr) &&
        ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), n,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++count;
    }
  }
  if (count == 0) {
    return Error::make(fmt::format("cannot read the certificate authority {}: no certificate in it", path));
  }
  return store;
}

// Whether the certificate names the IP address `host` among its alternative names.
bool namesAddress(const CERT_CONTEXT* cert, const std::string& host) {
  unsigned char want[16];
  std::size_t wantSize = 0;
  if (::inet_pton(AF_INET, host.c_str(), want) == 1) {
    wantSize = 4;
  } else if (::inet_pton(AF_INET6, host.c_str(), want) == 1) {
    wantSize = 16;
  }
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!ext || wantSize == 0) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate names, which is why it is released with
  // LocalFree after the loop.
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == wantSize &&
            std::memcmp(e.IPAddress.pbData, want, wantSize) == 0;
  }
  ::LocalFree(names);
  return found;
}

// Checks the bridge's certificate: its chain up to an authority of `caFile` or of the
// system's store, its dates and its name. Empty when it passes; else why not, for the user.
std::string verifyChain(const CERT_CONTEXT* cert, const TlsSettings& tls, const HostPort& target) {
  // The collection holds the certificates the bridge sent (cert->hCertStore) plus, when given,
  // those of the CA file, so the chain builder can find intermediates in both.
  StorePtr authorities;
  StorePtr collection(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!collection) return "cannot open a certificate store";
  ::CertAddStoreToCollection(collection.get(), cert->hCertStore, 0, 0);
  if (!tls.caFile.empty()) {
    Result<StorePtr> read = readAuthorities(tls.caFile);
    if (!read.ok()) return read.err.message();
    authorities = std::move(read.value);
    ::CertAddStoreToCollection(collection.get(), authorities.get(), 0, 0);
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* raw = nullptr;
  // A null engine makes the chain builder use the default chain engine.
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, collection.get(), &para, 0, nullptr, &raw)) {
    return "cannot build the certificate chain";
  }
  ChainPtr chain(raw);
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  // Dates are checked first, so an expired certificate reports expiry even when its chain has
  // other faults.
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) {
    // Expired or not valid yet: which one, from the dates of the certificate itself.
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return ::CompareFileTime(&now, &cert->pCertInfo->NotBefore) < 0
               ? "the bridge's certificate is not valid yet"
               : "the bridge's certificate has expired";
  }
  // The chain's own verdict first: some CryptoAPIs (wine's) let a chain that ends at an
  // unknown issuer pass the SSL policy below.
  constexpr DWORD kRevocation = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // Unknown or offline revocation status is tolerated; every other error bit counts against the
  // chain.
  DWORD wrong = trust & ~kRevocation;
  if (authorities) {
    // The chain must end at one of the given authorities, which the system does not know.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    CertPtr found(::CertFindCertificateInStore(authorities.get(), X509_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, root, nullptr));
    wrong &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (!found || wrong != 0) {
      return "the bridge's certificate is not trusted (not signed by the authority of " +
             tls.caFile + ")";
    }
  } else if (wrong & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) {
    return "the bridge's certificate is not trusted (not signed by an authority of the system's "
           "store)";
  } else if (wrong != 0) {
    return fmt::format("the bridge's certificate is not trusted (chain status 0x{:08x})",
                       static_cast<unsigned long>(wrong));
  }
  // For an IP literal the policy skips its name check (kIgnoreCnInvalid), and namesAddress checks
  // the address after the policy passes.
  const bool ip = isIpLiteral(target.host);
  std::wstring name = wide(target.host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.fdwChecks = (authorities ? kIgnoreUnknownCa : 0) | (ip ? kIgnoreCnInvalid : 0);
  extra.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return "cannot check the certificate chain";
  }
  // A zero status means the policy passed; each known error becomes a message for the user, and
  // any other one is shown in hex.
  switch (status.dwError) {
    case 0: break;
    case static_cast<DWORD>(CERT_E_EXPIRED): return "the bridge's certificate has expired";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return fmt::format("the bridge's certificate is not for {} (host name mismatch)", target.host);
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "the bridge's certificate is not trusted (unable to get local issuer certificate)";
    default:
      return fmt::format("the bridge's certificate is not trusted (error 0x{:08x})",
                         static_cast<unsigned long>(status.dwError));
  }
  if (ip && !namesAddress(cert, target.host)) {
    return fmt::format("the bridge's certificate is not for {} (host name mismatch)", target.host);
  }
  return {};
}

// Why a handshake failed, from the status SChannel returned.
std::string handshakeFailure(SECURITY_STATUS st) {
  // Turns the SChannel statuses most often seen against a non-TLS port or an old TLS version into
  // hints; any other status is shown in hex.
  switch (st) {
    case SEC_E_ILLEGAL_MESSAGE:
    case SEC_E_INVALID_TOKEN:
    case SEC_E_DECRYPT_FAILURE:
    case SEC_E_MESSAGE_ALTERED:
      return "the bridge does not speak TLS (is it a plain-text port?)";
    case SEC_E_ALGORITHM_MISMATCH:
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "the bridge offers no TLS version from 1.2 on";
    default: return "handshake failed: " + statusText(st);
  }
}

}  // namespace

// Acquires TLS 1.2 client credentials and runs the handshake loop until SChannel reports SEC_E_OK
// or the deadline passes. It then checks the certificate by pin or by chain and name, and queries
// the stream sizes. Finally it hands the socket, both handles and any leftover bytes to
// SchannelChannel. On every early return, cred and ctx free their handles.
Result<std::unique_ptr<Channel>> startTls(Socket sock, const TlsSettings& tls,
                                          const HostPort& target, const std::string& server,
                                          Clock::time_point deadline, Duration limit) {
  auto fail = [&](const std::string& what) {
    return Error::make(fmt::format("TLS with {}: {}", server, what));
  };
  if (!tls.certFile.empty()) {
    return Error::make("client certificates (-tls-cert, -tls-key) are not supported by the "
                       "Windows build");
  }
  auto cred = std::make_unique<Credentials>();
  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // SCH_CRED_MANUAL_CRED_VALIDATION pairs with the context flag; SCH_CRED_NO_DEFAULT_CREDS stops
  // SChannel from choosing a client certificate on its own.
  sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // A writable array, because AcquireCredentialsHandleW takes a non-const package name.
  wchar_t package[] = UNISP_NAME_W;
  SECURITY_STATUS st = ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                                   &sc, nullptr, nullptr, &cred->h, nullptr);
  if (st != SEC_E_OK) return fail("cannot start TLS: " + statusText(st));
  cred->valid = true;

  auto ctx = std::make_unique<Context>();
  // SNI for names; an address goes in no server name (and its check is done here).
  std::wstring sni = isIpLiteral(target.host) ? std::wstring() : wide(target.host);
  std::string in;
  auto timedOut = [&] {
    return fail(fmt::format("no TLS answer within {} (is it a plain-text port?)", formatDuration(limit)));
  };
  // Reads more of the bridge's handshake; an error value when nothing more comes in time.
  auto readMore = [&]() -> Error {
    // The socket's receive timeout is set to the time left before the deadline, so a silent peer
    // cannot hold the handshake past it; with a 10 s limit and 3 s already spent, the timeout is 7
    // s.
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return timedOut();
    (void)sock.setReceiveTimeout(std::chrono::duration_cast<Duration>(left));
    char chunk[16 * 1024];
    Result<std::size_t> got = sock.receive(chunk, sizeof chunk);
    if (!got.ok()) {
      // A receive that fails after the deadline has passed is reported as a timeout, not as a
      // socket error.
      if (Clock::now() >= deadline) return timedOut();
      return fail("handshake failed: " + got.err.message());
    }
    if (got.value == 0) {
      return fail("the bridge closed the connection during the handshake (is it a plain-text port?)");
    }
    in.append(chunk, got.value);
    return {};
  };
  // The first call passes no context and no input: it creates the context and produces the
  // ClientHello. Every later call passes the context and the bytes collected in in.
  for (bool first = true;;) {
    SecBuffer inBufs[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBufs};
    ULONG attrs = 0;
    st = ::InitializeSecurityContextW(&cred->h, first ? nullptr : &ctx->h,
                                      sni.empty() ? nullptr : sni.data(), kContextFlags, 0, 0,
                                      first ? nullptr : &inDesc, 0, first ? &ctx->h : nullptr,
                                      &outDesc, &attrs, nullptr);
    if (first) ctx->valid = true;
    first = false;
    // An output token is sent before the status is examined, so a token produced along with a
    // failing status still reaches the bridge.
    if (outBufs[0].cbBuffer != 0 && outBufs[0].pvBuffer != nullptr) {
      Error err = sock.sendAll(std::string_view(static_cast<char*>(outBufs[0].pvBuffer), outBufs[0].cbBuffer));
      ::FreeContextBuffer(outBufs[0].pvBuffer);
      if (err) return fail("handshake failed: " + err.message());
    }
    // SChannel needs more of the current message: more bytes are appended and the whole buffer is
    // offered again.
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      if (Error err = readMore()) return err;
      continue;
    }
    // SEC_I_INCOMPLETE_CREDENTIALS means the bridge asked for a client certificate; calling again
    // without reading continues the handshake with none.
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // asked for a client certificate: none
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return fail(handshakeFailure(st));
    // An EXTRA buffer counts the unconsumed bytes at the end of in, and only those are kept; with
    // 5000 bytes in and 300 extra, the last 300 stay.
    if (inBufs[1].BufferType == SECBUFFER_EXTRA) {
      in = in.substr(in.size() - inBufs[1].cbBuffer);
    } else {
      in.clear();
    }
    // After SEC_E_OK the kept bytes may already be application data; they reach the channel as
    // pending.
    if (st == SEC_E_OK) break;
    // The socket is read only when nothing is left over; otherwise the leftover bytes are offered
    // in the next round.
    if (in.empty()) {
      if (Error err = readMore()) return err;
    }
  }
  (void)sock.setReceiveTimeout(Duration::zero());

  const CERT_CONTEXT* raw = nullptr;
  st = ::QueryContextAttributesW(&ctx->h, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (st != SEC_E_OK || !raw) return fail("the bridge sent no certificate");
  CertPtr cert(raw);
  // A pin replaces the chain, date and name checks entirely; only an exact match of the digest is
  // accepted.
  if (!tls.pin.empty()) {
    Result<std::string> got = pinOf(cert.get());
    if (!got.ok()) return fail(got.err.message());
    if (got.value != tls.pin) {
      return fail(fmt::format("the bridge's certificate does not match the pin (its pin is {})", got.value));
    }
  } else if (std::string why = verifyChain(cert.get(), tls, target); !why.empty()) {
    return fail(why);
  }
  SecPkgContext_StreamSizes sizes{};
  // The channel's sendAll needs these sizes to lay out and split each record.
  st = ::QueryContextAttributesW(&ctx->h, SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (st != SEC_E_OK) return fail("cannot start TLS: " + statusText(st));
  return std::unique_ptr<Channel>(std::make_unique<SchannelChannel>(
      std::move(sock), std::move(cred), std::move(ctx), sizes, std::move(in), server));
}

}  // namespace corvane::connect
