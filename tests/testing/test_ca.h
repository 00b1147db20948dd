// A certificate authority of the tests' own, made once per test process with the openssl
// command line in a scratch directory: a server certificate for localhost, 127.0.0.1 and ::1,
// the same key under an expired certificate and under one for another host name, a server
// certificate from a second authority the clients do not trust, and a client certificate for
// mutual TLS. Every key is an unencrypted P-256 PEM key (quick to make: every test runs in a
// process of its own); every path stays valid until the process ends.
#pragma once

#include <string>

namespace corvane::testing {

struct TestCa {
  std::string dir;
  std::string caCert;           // the authority the clients trust
  std::string serverCert;       // localhost, 127.0.0.1, ::1; signed by caCert
  std::string serverKey;        // the key of serverCert, expiredCert and wrongHostCert
  std::string expiredCert;      // like serverCert, expired yesterday
  std::string wrongHostCert;    // signed by caCert for elsewhere.example only
  std::string otherCaCert;      // an authority nobody trusts
  std::string otherServerCert;  // localhost and 127.0.0.1, signed by otherCaCert
  std::string otherServerKey;
  std::string clientCert;       // a client certificate signed by caCert
  std::string clientKey;
  std::string otherClientCert;  // a client certificate signed by otherCaCert
  std::string otherClientKey;
};

// The authority, made on first use; fails the calling test (and returns an empty set of paths)
// when openssl is missing or fails.
const TestCa& testCa();

// "sha256:<64 lower-case hex digits>" of a PEM certificate's DER bytes: what a client pins.
std::string certPin(const std::string& pemPath);

}  // namespace corvane::testing
