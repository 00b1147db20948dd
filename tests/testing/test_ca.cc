/*
 * Makes the tests' certificate authority and its certificates, and computes certificate pins, by
 * running the openssl command line through a shell. testCa() runs make() once per process under
 * std::call_once. make() creates a scratch directory, registers its removal at exit, runs the
 * commands of kMake there in order through runIn, and fills a TestCa with the resulting paths.
 * certPin() also goes through runIn, running in the certificate's own directory. Each failed
 * command records a test failure without stopping the commands after it.
 */
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace corvane::testing {

namespace {

// Runs one shell command in `dir`; its standard output, or nothing with a test failure.
std::string runIn(const std::string& dir, const std::string& cmd) {
  // The directory is single-quoted for the shell, and standard error is discarded, so only
  // standard output reaches the caller.
  std::string full = "cd '" + dir + "' && " + cmd + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(full.c_str(), "r"), ::pclose);
  if (!p) {
    ADD_FAILURE() << "cannot run: " << cmd;
    return {};
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // Releases the pointer so its deleter does not call pclose a second time; pclose's own result
  // carries the command's exit status.
  int status = ::pclose(p.release());
  if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << cmd;
  return out;
}

// The commands that make every file of the set, in order.
constexpr const char* kMake[] = {
    "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > server.ext",
    "printf 'subjectAltName=DNS:elsewhere.example\\n' > elsewhere.ext",
    "printf 'extendedKeyUsage=clientAuth\\n' > client.ext",
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 3650"
    " -subj /CN=corvane-test-ca",
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-ca.key -out other-ca.pem"
    " -days 3650 -subj /CN=corvane-untrusted-ca",
    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=localhost",
    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650"
    " -extfile server.ext -out server.pem",
    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1"
    " -extfile server.ext -out expired.pem",
    "openssl req -new -key server.key -out elsewhere.csr -subj /CN=elsewhere.example",
    "openssl x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650"
    " -extfile elsewhere.ext -out elsewhere.pem",
    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-server.key -out other-server.csr"
    " -subj /CN=localhost",
    "openssl x509 -req -in other-server.csr -CA other-ca.pem -CAkey other-ca.key"
    " -CAcreateserial -days 3650 -extfile server.ext -out other-server.pem",
    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr -subj /CN=client",
    "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650"
    " -extfile client.ext -out client.pem",
    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-client.key -out other-client.csr"
    " -subj /CN=stranger",
    "openssl x509 -req -in other-client.csr -CA other-ca.pem -CAkey other-ca.key"
    " -CAcreateserial -days 3650 -extfile client.ext -out other-client.pem",
};

TestCa make() {
  char tmpl[] = "/tmp/corvane-ca-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the created path.
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  std::string dir = tmpl;
  // The files outlive every test of the process; they go when it ends.
  static const std::string removeAtExit = dir;
  // atexit takes a lambda with no captures, so the path is held in a static; make() runs only
  // once, so there is one registration.
  std::atexit([] { std::filesystem::remove_all(removeAtExit); });
  // The order matters: ca.pem and other-ca.pem must exist before the x509 commands sign with them,
  // and the .ext files before they are read.
  for (const char* cmd : kMake) runIn(dir, cmd);
  TestCa ca;
  ca.dir = dir;
  ca.caCert = dir + "/ca.pem";
  ca.serverCert = dir + "/server.pem";
  ca.serverKey = dir + "/server.key";
  ca.expiredCert = dir + "/expired.pem";
  ca.wrongHostCert = dir + "/elsewhere.pem";
  ca.otherCaCert = dir + "/other-ca.pem";
  ca.otherServerCert = dir + "/other-server.pem";
  ca.otherServerKey = dir + "/other-server.key";
  ca.clientCert = dir + "/client.pem";
  ca.clientKey = dir + "/client.key";
  ca.otherClientCert = dir + "/other-client.pem";
  ca.otherClientKey = dir + "/other-client.key";
  return ca;
}

}  // namespace

const TestCa& testCa() {
  static std::once_flag once;
  static TestCa ca;
  // Concurrent first callers block until make() returns; after an mkdtemp failure every path stays
  // empty.
  std::call_once(once, [] { ca = make(); });
  return ca;
}

std::string certPin(const std::string& pemPath) {
  std::filesystem::path p(pemPath);
  std::string out = runIn(p.parent_path().string(), "openssl x509 -in '" + p.filename().string() +
                                                        "' -outform DER | openssl dgst -sha256 -r");
  // `dgst -r` prints the digest, then a space and the input's name, so the text before the first
  // space is the hex digest; if the command printed nothing, only "sha256:" is returned.
  return "sha256:" + out.substr(0, out.find(' '));
}

}  // namespace corvane::testing
