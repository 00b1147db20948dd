// TLS on the engine ports: sessions over TLS with the token, clients that cannot do the
// handshake (plain text, silence, a missing or foreign client certificate), the start-up
// errors of the executable, the certificate reload on SIGHUP and the engines' isolation
// with the handler installed. Certificates come from the tests' own authority.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"
#include "testing/test_ca.h"
#include "testing/tls_client.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

Config tlsConfig(const std::string& clientCa = "") {
  Config cfg = testConfig();
  cfg.tlsCert = testCa().serverCert;
  cfg.tlsKey = testCa().serverKey;
  cfg.tlsClientCa = clientCa;
  return cfg;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TLS bridge with the token "s3cret" and the fake engine recording its input.
struct TlsBridge {
  explicit TlsBridge(Config cfg = tlsConfig()) {
    cfg.authToken = "s3cret";
    bridge = std::make_unique<BridgeThread>(
        cfg, std::vector<EngineSpec>{fakeEngineSpec({"record=" + dir.file("input")})});
  }
  std::string engineInput() { return fileText(dir.file("input")); }
  TempDir dir;
  LogCapture log;
  std::unique_ptr<BridgeThread> bridge;
};

TEST(Tls, SessionWithTheTokenRelaysUciAndEndsAtQuit) {
  TlsBridge b;
  TlsClient c(b.bridge->port(), {testCa().caCert, "", ""});
  ASSERT_FALSE(c.error()) << c.error();
  EXPECT_EQ(c.peerPin(), certPin(testCa().serverCert));
  c.send("AUTH s3cret\nuci\n");
  EXPECT_EQ(c.readLine(), "id name FakeEngine 1.0\n");
  EXPECT_TRUE(c.readUntil("uciok"));
  c.send("isready\ngo depth 1\n");
  EXPECT_TRUE(c.readUntil("readyok"));
  EXPECT_TRUE(c.readUntil("bestmove e2e4"));
  c.send("quit\n");
  EXPECT_TRUE(c.waitClosed());
  ASSERT_TRUE(b.log.waitFor("connection end"));
  EXPECT_TRUE(b.log.waitFor("auth success engine=fake"));
  EXPECT_NE(b.engineInput().find("go depth 1\n"), std::string::npos) << b.engineInput();
  EXPECT_EQ(b.engineInput().find("AUTH"), std::string::npos);
  EXPECT_EQ(b.engineInput().find("quit"), std::string::npos);

  TlsClient wrong(b.bridge->port(), {testCa().caCert, "", ""});
  ASSERT_FALSE(wrong.error()) << wrong.error();
  wrong.send("AUTH nope\nisready\n");
  EXPECT_EQ(wrong.readLine(), "unauthorized\n");
  EXPECT_TRUE(wrong.waitClosed());
  EXPECT_TRUE(b.log.waitFor("auth failed engine=fake"));
}

// A client that vanishes (a reset, no close alert) while the engine's output streams to it:
// the record being sent fails, the session ends, and the same engine serves the next client.
TEST(Tls, ClientResetWhileOutputStreamsEndsOnlyItsSession) {
  // Room for the engine to finish printing before the next client's handshake gives up on
  // it, on a loaded machine too.
  Config cfg = tlsConfig();
  cfg.readyWait = 30s;
  TlsBridge b(cfg);
  int pid = 0;
  {
    TlsClient c(b.bridge->port(), {testCa().caCert, "", ""});
    ASSERT_FALSE(c.error()) << c.error();
    c.send("AUTH s3cret\nisready\n");
    ASSERT_TRUE(c.readUntil("readyok"));
    pid = b.bridge->enginePid();
    c.send("fake burst 200000\n");
    ASSERT_TRUE(c.readLine());  // the output is on its way
    c.reset();
  }
  ASSERT_TRUE(b.log.waitFor("connection end", 10s));
  TlsClient next(b.bridge->port(), {testCa().caCert, "", ""});
  ASSERT_FALSE(next.error()) << next.error();
  next.send("AUTH s3cret\nisready\n");
  EXPECT_TRUE(next.readUntil("readyok", 30s));
  EXPECT_EQ(b.bridge->enginePid(), pid);
}

// A TLS client waiting for a busy engine leaves the line at once when it closes its
// connection after its lines, with or without a close alert, and the client behind it moves
// up; one that closes only its sending side keeps its place and gets its lines answered at its
// turn: the bridge looks at what TLS has taken off the socket, not at the socket alone.
TEST(Tls, AWaitingClientThatClosesLeavesAtOnceAndOneThatHalfClosesKeepsItsPlace) {
  const std::string handshake = "stop\nisready\n";
  struct Case {
    std::string what;
    void (*end)(TlsClient&);
    bool stays;
  } cases[] = {
      {"closes", [](TlsClient& c) { c.close(); }, false},
      {"sends the close alert and closes",
       [](TlsClient& c) {
         c.closeNotify();
         c.close();
       },
       false},
      {"resets", [](TlsClient& c) { c.reset(); }, false},
      {"closes its sending side", [](TlsClient& c) { c.shutdownWrite(); }, true},
      {"sends the close alert and closes its sending side",
       [](TlsClient& c) {
         c.closeNotify();
         c.shutdownWrite();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsBridge b;
    const TlsClientOptions opts{testCa().caCert, "", ""};
    TlsClient holder(b.bridge->port(), opts);
    holder.send("AUTH s3cret\nisready\n");
    ASSERT_TRUE(holder.readUntil("readyok"));
    TlsClient waiting(b.bridge->port(), opts);
    ASSERT_FALSE(waiting.error()) << waiting.error();
    waiting.send("AUTH s3cret\nfake print early\n");
    ASSERT_TRUE(b.log.waitForCount("auth success", 2));
    TlsClient behind(b.bridge->port(), opts);
    behind.send("AUTH s3cret\nisready\n");
    ASSERT_TRUE(b.log.waitForCount("auth success", 3));
    const std::string remote = waiting.localAddr();
    const int fd = waiting.fd();
    c.end(waiting);
    if (c.stays) {
      EXPECT_TRUE(urgentArrives(fd, 5s));
      EXPECT_FALSE(waiting.readLine(200ms));
      EXPECT_EQ(b.log.count("connection end"), 0);
    } else {
      // At once, not at its turn: the holder still has the engine.
      EXPECT_TRUE(b.log.waitFor("connection end engine=fake remote=" + remote));
      holder.send("isready\n");
      EXPECT_TRUE(holder.readUntil("readyok"));
    }
    holder.send("quit\n");
    if (c.stays) {
      EXPECT_EQ(waiting.readLine(), "early\n");
      EXPECT_TRUE(waiting.waitClosed());
    }
    EXPECT_TRUE(behind.readUntil("readyok"));
    behind.send("quit\n");
    ASSERT_TRUE(b.log.waitForCount("connection end", 3));
    EXPECT_EQ(b.engineInput(), handshake + "isready\n" + (c.stays ? "" : "isready\n") + handshake +
                                   handshake +
                                   (c.stays ? "fake print early\n" + handshake + handshake : "") +
                                   "isready\n" + handshake);
  }
}

// A client that falls behind a burst: the bridge's records wait for room in its socket (the
// engine is held back meanwhile), and every line then comes out once, whole and in order.
TEST(Tls, ClientThatFallsBehindGetsEveryLineInOrder) {
  constexpr int kLines = 1000000;
  TlsBridge b;
  TlsClient c(b.bridge->port(), {testCa().caCert, "", ""});
  ASSERT_FALSE(c.error()) << c.error();
  c.send("AUTH s3cret\nisready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  c.send(fmt::format("fake burst {}\nisready\n", kLines));
  EXPECT_TRUE(cameToAStop(b.bridge->enginePid())) << "the engine was never held back";

  int next = 1;
  std::string mismatch;
  EXPECT_TRUE(c.readLines([&](std::string_view line) {
    if (next > kLines) {
      if (line != "readyok") mismatch = std::string(line);
      return false;
    }
    if (line != "line " + std::to_string(next)) mismatch = std::string(line);
    ++next;
    return mismatch.empty();
  }, 60s));
  EXPECT_EQ(mismatch, "") << "where line " << next << " was due";
  EXPECT_EQ(next, kLines + 1);
}

// Replies leave at once over TLS too: the records of queued lines may share a segment, but
// the last line of a burst is never held back for a line that is not there (the kernel
// holds such a segment for up to 200 ms).
TEST(Tls, LastLineOfABurstLeavesAtOnce) {
  TlsBridge b;
  TlsClient c(b.bridge->port(), {testCa().caCert, "", ""});
  ASSERT_FALSE(c.error()) << c.error();
  c.send("AUTH s3cret\nisready\n");
  ASSERT_TRUE(c.readUntil("readyok"));
  auto baseline = medianRoundTrip(c, "fake print x\n", "x");
  auto burst = medianRoundTrip(c, "fake burst 100\n", "line 100");
  EXPECT_LT(baseline, 150ms) << "a one-line reply was held back";
  EXPECT_LT(burst, baseline + 150ms) << "baseline " << baseline.count() << " ns";
}

// A client that speaks plain text, or says nothing, is closed at the handshake: one log line,
// no session, nothing for the engine (which is never even started).
TEST(Tls, PlainTextAndSilentClientsAreClosedAtTheHandshake) {
  Config cfg = tlsConfig();
  cfg.authWait = 300ms;  // the handshake's limit too
  TlsBridge b(cfg);
  Client plain(b.bridge->port());
  plain.send("AUTH s3cret\nuci\ngo depth 1\n");
  EXPECT_TRUE(plain.waitClosed());
  auto failed = b.log.waitFor("tls handshake failed engine=fake remote=127.0.0.1:");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find(" err="), std::string::npos) << *failed;

  Client silent(b.bridge->port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.waitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(b.log.waitForCount("tls handshake failed", 2));
  auto timedOut = b.log.waitFor("err=i/o timeout");
  ASSERT_TRUE(timedOut);
  EXPECT_NE(timedOut->find("tls handshake failed engine=fake"), std::string::npos) << *timedOut;

  EXPECT_EQ(b.log.count("connection start"), 0);
  EXPECT_EQ(b.log.count("engine started"), 0);
  EXPECT_EQ(b.bridge->enginePid(), -1);
  EXPECT_EQ(b.engineInput(), "");
}

// A client that rejects the bridge's certificate is a TLS failure in the bridge's log, not a
// failed AUTH line: corvane-connect, told to trust another authority or to expect another
// pin, ends the connection during or right after the handshake, before its first line. Its
// address is the one taken at the accept.
TEST(Tls, AClientThatRejectsTheCertificateIsLoggedAsATlsFailure) {
  const TestCa& ca = testCa();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string err;  // what the log's err= begins with
  } cases[] = {
      {"another pin", {"-tls-pin", certPin(ca.otherServerCert)},
       "the client left right after the handshake, without a word: it may not trust the "
       "bridge's certificate"},
      {"another authority", {"-tls-ca", ca.otherCaCert}, ""},
  };
  for (const Case& c : cases) {
    TlsBridge b;
    std::vector<std::string> argv = {"/usr/bin/env", "CORVANE_TOKEN=s3cret", CORVANE_CONNECT_BIN,
                                     "-tls"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("localhost:" + std::to_string(b.bridge->port()));
    Child gui(argv);
    gui.write("uci\n");
    EXPECT_EQ(gui.finish(10s), 1) << c.what << ": " << gui.output();
    auto failed = b.log.waitFor("tls handshake failed engine=fake remote=127.0.0.1:");
    ASSERT_TRUE(failed) << c.what;
    EXPECT_NE(failed->find(" err=" + c.err), std::string::npos) << c.what << ": " << *failed;
    EXPECT_EQ(b.log.count("auth failed"), 0) << c.what;
    EXPECT_EQ(b.log.count("remote= "), 0) << c.what;
    EXPECT_EQ(b.bridge->enginePid(), -1) << c.what;
  }
}

// A client that resets its connection during the handshake (or before the bridge has even
// taken it) is logged with its address: the address comes from the accept, not from a
// socket that has no peer any more.
TEST(Tls, AClientThatResetsDuringTheHandshakeIsLoggedWithItsAddress) {
  TlsBridge b;
  for (int i = 0; i < 20; ++i) {
    Client c(b.bridge->port());
    const std::string local = c.localAddr();
    if (i % 2) c.send(std::string("\x16\x03\x01\x00", 4));  // half a record header
    c.reset();
    EXPECT_TRUE(b.log.waitFor("tls handshake failed engine=fake remote=" + local + " err="))
        << i << ": " << local;
  }
  EXPECT_EQ(b.log.count("remote= "), 0);
}

TEST(Tls, MutualTlsAdmitsOnlyClientsWithACertificateFromTheAuthority) {
  const TestCa& ca = testCa();
  struct Case {
    const char* name;
    TlsClientOptions opts;
    bool admitted;
  } cases[] = {
      {"good certificate", {ca.caCert, ca.clientCert, ca.clientKey}, true},
      {"no certificate", {ca.caCert, "", ""}, false},
      {"other authority's certificate", {ca.caCert, ca.otherClientCert, ca.otherClientKey}, false},
  };
  TlsBridge b(tlsConfig(ca.caCert));
  int refused = 0;
  for (const auto& c : cases) {
    TlsClient client(b.bridge->port(), c.opts);
    // TLS 1.3 ends the client's handshake before the server has checked its certificate:
    // a refusal shows as the connection's end.
    if (!client.error()) {
      client.send("AUTH s3cret\nisready\n");
      EXPECT_EQ(client.readUntil("readyok"), c.admitted) << c.name;
      client.send("quit\n");
      EXPECT_TRUE(client.waitClosed()) << c.name;
    } else {
      EXPECT_FALSE(c.admitted) << c.name << ": " << client.error();
    }
    if (!c.admitted) {
      ++refused;
      EXPECT_TRUE(b.log.waitForCount("tls handshake failed engine=fake", refused)) << c.name;
    }
  }
  EXPECT_EQ(b.log.count("connection start"), 1);
  EXPECT_EQ(b.log.count("tls handshake failed"), 2);
}

// Start-up refuses TLS settings it cannot use, with status 1 and a message naming the file.
TEST(Tls, UnusableSettingsEndStartUpWithStatusOne) {
  const TestCa& ca = testCa();
  TempDir dir;
  std::filesystem::create_directory(dir.file("adir"));
  const std::string garbage = dir.write("garbage.pem", "not a certificate\n");
  const std::string missing = dir.file("missing.pem");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-tls-cert", missing, "-tls-key", ca.serverKey},
       "tls certificate: open " + missing + ": no such file or directory"},
      {{"-tls-cert", ca.serverCert, "-tls-key", dir.file("adir")},
       "tls key: read " + dir.file("adir") + ": is a directory"},
      {{"-tls-cert", garbage, "-tls-key", ca.serverKey},
       "tls certificate " + garbage + ": no PEM certificate in it"},
      {{"-tls-cert", ca.serverCert, "-tls-key", ca.otherServerKey},
       "tls key " + ca.otherServerKey + " does not match certificate " + ca.serverCert},
      {{"-tls-cert", ca.serverCert}, "-tls-cert is set but -tls-key is not: TLS needs both"},
      {{"-tls-key", ca.serverKey}, "-tls-key is set but -tls-cert is not: TLS needs both"},
      {{"-tls-client-ca", ca.caCert}, "-tls-client-ca needs -tls-cert and -tls-key"},
      {{"-tls-cert", ca.serverCert, "-tls-key", ca.serverKey, "-tls-client-ca", missing},
       "tls client authority: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {corvaneBin(), "-listen", "127.0.0.1:0", "-mgmt-listen="};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child run(argv);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(10s), 1) << c.message << "\n" << run.output();
    EXPECT_NE(run.output().find(c.message), std::string::npos) << c.message << "\n" << run.output();
    EXPECT_EQ(run.output().find("uci listener active"), std::string::npos) << run.output();
  }
}

// The real executable: a SIGHUP reloads the files for new connections while a session that
// began with the old certificate goes on; files that fail to load keep the loaded ones. An
// engine started after the handler was installed still has default signal dispositions and
// only its three descriptors.
TEST(Tls, HangupSwapsTheCertificateForNewConnectionsOnly) {
  const TestCa& ca = testCa();
  TempDir dir;
  const std::string cert = dir.write("cert.pem", fileText(ca.serverCert));
  const std::string key = dir.write("key.pem", fileText(ca.serverKey));
  const unsigned short port = freePort();
  dir.write("profiles.conf", fmt::format("fake {} {} plain\n", port, fakeEngine()));
  Daemon daemon({"-profiles", dir.file("profiles.conf"), "-mgmt-listen=", "-engine-idle-timeout",
                 "0", "-tls-cert", cert, "-tls-key", key});
  ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();
  EXPECT_EQ(daemon.countLog("tls certificate loaded cert=" + cert), 1) << daemon.log();
  EXPECT_EQ(daemon.countLog(certPin(ca.serverCert)), 1) << daemon.log();

  TlsClient first(port, {ca.caCert, "", ""});
  ASSERT_FALSE(first.error()) << first.error();
  first.send("fake selfcheck\n");
  std::vector<std::string> check;
  for (std::size_t i = 0; i < kIsolatedEngineSelfcheck.size(); ++i) {
    std::string line = first.readLine().value_or("<none>\n");
    check.push_back(line.substr(0, line.size() - 1));
  }
  EXPECT_EQ(check, kIsolatedEngineSelfcheck);

  dir.write("cert.pem", fileText(ca.otherServerCert));
  dir.write("key.pem", fileText(ca.otherServerKey));
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.waitForLog("tls certificate loaded cert=", 2)) << daemon.log();
  EXPECT_EQ(daemon.countLog(certPin(ca.otherServerCert)), 1) << daemon.log();

  // The new connection finishes its handshake while it waits for the engine.
  TlsClient second(port);
  ASSERT_FALSE(second.error()) << second.error();
  EXPECT_EQ(second.peerPin(), certPin(ca.otherServerCert));
  first.send("isready\n");
  EXPECT_TRUE(first.readUntil("readyok"));
  first.send("quit\n");
  EXPECT_TRUE(first.waitClosed());
  second.send("isready\n");
  EXPECT_TRUE(second.readUntil("readyok"));

  // A key that does not fit: the loaded certificate stays.
  dir.write("key.pem", fileText(ca.serverKey));
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.waitForLog("tls reload failed, keeping the loaded certificate err=tls key " +
                                key + " does not match certificate " + cert))
      << daemon.log();
  TlsClient third(port);
  ASSERT_FALSE(third.error()) << third.error();
  EXPECT_EQ(third.peerPin(), certPin(ca.otherServerCert));
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace corvane
