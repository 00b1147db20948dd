/*
 * Tests loadTlsContext with the shared test authority's files: the context settings with and
 * without a client authority, and for each kind of unusable file the error text, the errno it
 * carries and that no context comes back.
 */
#include "io/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>

#include "testing/harness.h"
#include "testing/test_ca.h"

namespace corvane {
namespace {

using testing::testCa;

TEST(TlsContext, LoadsTheFilesWithTls12AndUpAndNoCompressionOrRenegotiation) {
  const auto& ca = testCa();
  // An empty client authority and the authority's own certificate cover both verification
  // branches.
  for (const std::string& clientCa : {std::string(), ca.caCert}) {
    Result<TlsServerContext> got = loadTlsContext({ca.serverCert, ca.serverKey, clientCa});
    ASSERT_TRUE(got.ok()) << got.err;
    SSL_CTX* native = got.value.ctx->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
    EXPECT_TRUE(SSL_CTX_get_options(native) & SSL_OP_NO_COMPRESSION);
    EXPECT_TRUE(SSL_CTX_get_options(native) & SSL_OP_NO_RENEGOTIATION);
    const int wantVerify =
        clientCa.empty() ? SSL_VERIFY_NONE : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    EXPECT_EQ(SSL_CTX_get_verify_mode(native), wantVerify);
    EXPECT_EQ(got.value.pin, testing::certPin(ca.serverCert));
    EXPECT_NE(got.value.subject.find("localhost"), std::string::npos) << got.value.subject;
    // Only the length is checked: the fixed format always gives twenty characters.
    EXPECT_EQ(got.value.expires.size(), 20u) << got.value.expires;  // 2027-12-15T23:00:00Z
  }
}

TEST(TlsContext, UnusableFilesGiveAnErrorNamingTheFile) {
  const auto& ca = testCa();
  testing::TempDir dir;
  std::filesystem::create_directory(dir.file("adir"));
  const std::string missing = dir.file("missing.pem");
  // A PEM header with no valid body, so the file exists and reads fine but parsing fails.
  const std::string garbage = dir.write("garbage.pem", "-----BEGIN CERTIFICATE-----\nxx\n");
  struct Case {
    TlsFiles files;
    std::string message;
    int errnum;
  } cases[] = {
      {{missing, ca.serverKey, ""},
       "tls certificate: open " + missing + ": no such file or directory",
       ENOENT},
      {{ca.serverCert, missing, ""},
       "tls key: open " + missing + ": no such file or directory",
       ENOENT},
      {{ca.serverCert, dir.file("adir"), ""},
       "tls key: read " + dir.file("adir") + ": is a directory",
       EISDIR},
      {{ca.serverCert, ca.serverKey, missing},
       "tls client authority: open " + missing + ": no such file or directory",
       ENOENT},
      {{ca.serverCert, ca.otherServerKey, ""},
       "tls key " + ca.otherServerKey + " does not match certificate " + ca.serverCert,
       0},
      {{ca.otherServerCert, ca.serverKey, ""},
       "tls key " + ca.serverKey + " does not match certificate " + ca.otherServerCert,
       0},
      {{garbage, ca.serverKey, ""}, "tls certificate " + garbage + ": no PEM certificate in it", 0},
      {{ca.serverCert, ca.serverCert, ""},
       "tls key " + ca.serverCert + ": no unencrypted PEM private key in it",
       0},
      {{ca.serverCert, ca.serverKey, garbage}, "tls client authority " + garbage + ": ", 0},
  };
  // Messages are matched as prefixes, because parse failures append OpenSSL's reason and the
  // client authority case ends in Asio's error text.
  for (const auto& c : cases) {
    Result<TlsServerContext> got = loadTlsContext(c.files);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.err.message().rfind(c.message, 0), 0u) << got.err;
    // File errors carry the errno of the failed open or read; parse and mismatch errors carry
    // zero.
    EXPECT_EQ(got.err.errnum(), c.errnum) << got.err;
    // A failed load leaves no context in the result.
    EXPECT_EQ(got.value.ctx, nullptr);
  }
}

}  // namespace
}  // namespace corvane
