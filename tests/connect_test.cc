// corvane-connect, the engine program a GUI starts, run as a GUI runs it: its standard input
// written line by line, its standard output read line by line, its standard error apart. The
// bridge runs in the test (or a scripted server stands in for it, where the test must see
// the bytes on the wire).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "io/digest.h"
#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"
#include "testing/test_ca.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kConnect = CORVANE_CONNECT_BIN;

// corvane-connect (or `program`, a copy or link of it) started through env(1), which gives it
// exactly the token variable of `env` and no other; its standard error goes to a file.
struct ConnectRun {
  TempDir dir;
  std::unique_ptr<Child> child;
  Clock::time_point started = Clock::now();

  explicit ConnectRun(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      const std::string& program = kConnect) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "CORVANE_TOKEN"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<Child>(argv, dir.file("stderr"));
  }
  std::string err() const { return dir.read("stderr"); }
};

std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// A listening socket on 127.0.0.1 with `backlog`; closed at the end of the test.
struct Listener {
  int fd = -1;
  unsigned short port = 0;
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The next connection, or -1 after `limit`.
  int accept(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Reads from `fd` until `want` bytes have come or the input ends; what came.
std::string readBytes(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = Clock::now() + limit;
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A TLS server that answers like a bridge, on a thread of its own, for one client: the token
// "wrong" gets "unauthorized" and the close, "uci" gets
// an id and uciok, "isready" readyok, "flood N" N info lines, "quit" ends the connection, and
// the end of the client's input gets the urgent byte a bridge sends a waiting client that has
// closed its sending side, then "bye" before the close. Keeps every byte the client sent inside
// TLS, to tell what reached the "engine".
class TlsStubBridge {
 public:
  struct Options {
    Options(std::string cert, std::string key, std::string clientCa = "", bool requireClient = false)
        : cert(std::move(cert)), key(std::move(key)), clientCa(std::move(clientCa)),
          requireClient(requireClient) {}
    std::string cert, key;
    std::string clientCa;  // ask for a client certificate signed by this authority
    bool requireClient;    // and refuse a client without one
  };
  explicit TlsStubBridge(Options o) : listener_(1) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, o.cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, o.key.c_str(), SSL_FILETYPE_PEM), 1);
    if (!o.clientCa.empty()) {
      EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_, o.clientCa.c_str(), nullptr), 1);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | (o.requireClient ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                         nullptr);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsStubBridge() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  unsigned short port() const { return listener_.port; }
  // What the client sent inside TLS so far.
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The subject of the client's certificate, once the handshake is over; empty without one.
  std::string clientSubject() {
    std::lock_guard lock(mu_);
    return clientSubject_;
  }

 private:
  void serve() {
    // A write to a client that has gone raises SIGPIPE on the writing thread: blocked here,
    // the write fails instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = listener_.accept(20s);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      conn_ = fd;
      if (stopping_) ::shutdown(conn_, SHUT_RDWR);
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char name[256] = "";
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        X509_free(peer);
        std::lock_guard lock(mu_);
        clientSubject_ = name;
      }
      talk(ssl, fd);
    }
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    ::close(fd);
    conn_ = -1;
  }
  void talk(SSL* ssl, int fd) {
    auto say = [&](const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); };
    std::string line;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // The client's end of input (its close_notify): the answer still goes out.
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
          ::send(fd, "\n", 1, MSG_OOB | MSG_NOSIGNAL);
          say("bye\n");
        }
        SSL_shutdown(ssl);
        return;
      }
      {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      line.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
        std::string cmd = line.substr(0, end);
        if (cmd == "AUTH wrong") {
          say("unauthorized\n");
          SSL_shutdown(ssl);
          return;
        }
        if (cmd == "uci") say("id name tls-bridge\nuciok\n");
        if (cmd == "isready") say("readyok\n");
        if (cmd.rfind("flood ", 0) == 0) {
          for (int i = 0, count = std::stoi(cmd.substr(6)); i < count; ++i) {
            say("info string flood " + std::to_string(i) + "\n");
          }
        }
        if (cmd == "quit") {
          SSL_shutdown(ssl);
          return;
        }
      }
    }
  }

  Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  int conn_ = -1;
  bool stopping_ = false;
  std::string received_;
  std::string clientSubject_;
};

TEST(Connect, RelaysTheTokenAndEveryLineAndQuitLeavesTheEngineForTheNextClient) {
  Config cfg = testConfig();
  cfg.authToken = "tok-81f2";
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({})});
  int firstEngine = -1;
  for (int client = 0; client < 2; ++client) {
    ConnectRun run({loopback(bridge.port())}, {"CORVANE_TOKEN= tok-81f2 "});
    // Each answer arrives while the GUI keeps its input open: nothing waits for more lines.
    run.child->write("uci\n");
    EXPECT_TRUE(run.child->waitForLine("uciok", 1, 10s)) << run.child->output();
    run.child->write("isready\n");
    EXPECT_TRUE(run.child->waitForLine("readyok", 1, 10s)) << run.child->output();
    if (client == 0) firstEngine = bridge.enginePid();
    EXPECT_EQ(bridge.enginePid(), firstEngine);
    run.child->write("quit\n");
    EXPECT_EQ(run.child->finish(10s), 0) << run.child->output();
    EXPECT_EQ(run.child->output(), "id name FakeEngine 1.0\nid author corvane tests\nuciok\nreadyok\n");
    EXPECT_EQ(run.err(), "");
    ASSERT_TRUE(log.waitForCount("connection end", client + 1));
  }
  EXPECT_EQ(log.count("auth success"), 2);
  EXPECT_EQ(log.count("auth failed"), 0);
  EXPECT_GT(firstEngine, 0);
  EXPECT_TRUE(processAlive(firstEngine));
}

// A waiting GUI sees the bridge's queue news as engine output, and then the engine's answers;
// its token is a user's of the users file, sent as any token.
TEST(Connect, QueueNewsReachesTheGuiBeforeTheEnginesAnswer) {
  TempDir dir;
  Config cfg = testConfig();
  cfg.queueInfo = true;
  cfg.usersFile = dir.write("users", "ann " + sha256Text(sha256("ann-7c1")) + "\n");
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({}, "sf")});
  Client holder(bridge.port());
  holder.send("AUTH ann-7c1\nisready\n");
  ASSERT_TRUE(holder.readUntil("readyok"));
  ConnectRun run({loopback(bridge.port())}, {"CORVANE_TOKEN=ann-7c1"});
  run.child->write("uci\n");
  ASSERT_TRUE(run.child->waitForLine("is busy", 1, 10s)) << run.child->output();
  holder.send("quit\n");
  EXPECT_TRUE(run.child->waitForLine("uciok", 1, 10s)) << run.child->output();
  run.child->write("quit\n");
  EXPECT_EQ(run.child->finish(10s), 0) << run.child->output();
  EXPECT_EQ(run.child->output(),
            "info string corvane: sf is busy, 0 client(s) ahead of you\n"
            "id name FakeEngine 1.0\nid author corvane tests\nuciok\n");
  EXPECT_EQ(log.count("auth success engine=sf"), 2);
}

TEST(Connect, FailuresReachTheGuiAsOneInfoStringWithinTheConnectLimit) {
  Config cfg = testConfig();
  cfg.authToken = "right";
  BridgeThread bridge(cfg, {fakeEngineSpec({})});
  const std::string up = loopback(bridge.port());
  // Nobody listens on a port that was free a moment ago.
  const std::string down = loopback(freePort());
  // A listener whose one-place queue is taken: the system drops further connection requests,
  // so a connect there neither completes nor fails.
  Listener full(0);
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(full.port);
  ::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A label longer than DNS allows: the resolver fails it without asking any server.
  const std::string unresolvable = std::string(70, 'q') + ".invalid";

  struct Case {
    std::string what, server;
    std::vector<std::string> env;
    std::string input, says;
  } cases[] = {
      {"wrong token", up, {"CORVANE_TOKEN=wrong"}, "uci\n", up + " refused the token"},
      {"token missing", up, {}, "uci\n", up + " wants a token: set CORVANE_TOKEN"},
      {"server down", down, {"CORVANE_TOKEN=right"}, "uci\n",
       "cannot connect to " + down + ": connection refused"},
      {"name unknown", unresolvable + ":5555", {}, "uci\n",
       "cannot resolve " + unresolvable + ": name or service not known"},
      {"no answer", loopback(full.port), {}, "uci\n",
       "cannot connect to " + loopback(full.port) + ": no answer within 1.5s"},
  };
  const auto limit = 1500ms;
  for (const Case& c : cases) {
    ConnectRun run({"-connect-timeout", "1.5s", c.server}, c.env);
    run.child->write(c.input);
    std::optional<int> status = run.child->finish(limit + 5s);
    auto took = Clock::now() - run.started;
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_LT(took, limit + 2s) << c.what;
    const std::string line = "info string corvane-connect: " + c.says;
    ASSERT_EQ(run.child->lines().size(), 1u) << c.what << ": " << run.child->output();
    EXPECT_EQ(run.child->lines()[0].substr(0, line.size()), line) << c.what;
    EXPECT_EQ(run.err(), run.child->lines()[0] + "\n") << c.what;
    EXPECT_EQ(run.child->output().find("unauthorized"), std::string::npos) << c.what;
  }
  ::close(queued);
}

// When the bridge, not the GUI, ends the session, the GUI is told what is known and the
// status is 1: a close before the engine's first answer (the bridge's log has the reason:
// a refused token or an engine that could not start), or a close in the middle of a session
// (the engine died), which used to end corvane-connect with status 0 and no word.
TEST(Connect, ABridgeThatEndsTheSessionIsReportedWithWhatIsKnown) {
  EngineSpec missing = fakeEngineSpec({});
  missing.lc0Path = "/nonexistent/engine";
  struct Case {
    std::string what;
    EngineSpec engine;
    std::string token;  // the bridge's and the GUI's
    std::string input;  // the GUI's lines; "uci" is answered before the engine goes
    std::string says;
  } cases[] = {
      {"an engine that cannot start", missing, "", "uci\n",
       "closed the connection before the engine answered: an engine that could not be "
       "started; the bridge's log has the reason"},
      {"an engine that cannot start, with a token", missing, "t0k", "uci\n",
       "closed the connection before the engine answered: a refused token or an engine that "
       "could not be started; the bridge's log has the reason"},
      {"an engine that dies", fakeEngineSpec({}), "", "uci\nfake exit 3\n",
       "the bridge closed the session"},
  };
  for (const Case& c : cases) {
    Config cfg = testConfig();
    cfg.authToken = c.token;
    BridgeThread bridge(cfg, {c.engine});
    const std::string server = loopback(bridge.port());
    ConnectRun run({server}, {"CORVANE_TOKEN=" + c.token});
    run.child->write(c.input);
    EXPECT_EQ(run.child->finish(10s), 1) << c.what;
    const std::string says = c.says.rfind("closed", 0) == 0 ? server + " " + c.says : c.says;
    const std::string line = "info string corvane-connect: " + says;
    ASSERT_FALSE(run.child->lines().empty()) << c.what;
    EXPECT_EQ(run.child->lines().back(), line) << c.what << ": " << run.child->output();
    EXPECT_EQ(run.err(), line + "\n") << c.what;
  }
}

TEST(Connect, EndOfInputClosesOnlyTheSendingSideAndTheAnswerStillArrives) {
  Listener server;
  ConnectRun run({loopback(server.port)});
  int conn = server.accept(10s);
  ASSERT_GE(conn, 0);
  // Without a token the first bytes on the wire are the GUI's, each line as it comes.
  run.child->write("uci\n");
  EXPECT_EQ(readBytes(conn, 4, 10s), "uci\n");
  ASSERT_EQ(::send(conn, "id name scripted\n", 17, MSG_NOSIGNAL), 17);
  EXPECT_TRUE(run.child->waitForLine("id name scripted", 1, 10s));
  run.child->write("isready\n");
  run.child->closeInput();
  // The end of the GUI's input arrives as the end of the bridge's input...
  EXPECT_EQ(readBytes(conn, 100, 10s), "isready\n");
  // ...while the other direction stays open for the answer. The urgent byte a bridge sends
  // a waiting client that has closed its sending side never reaches the GUI.
  ASSERT_EQ(::send(conn, "\n", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_EQ(::send(conn, "readyok\n", 8, MSG_NOSIGNAL), 8);
  EXPECT_TRUE(run.child->waitForLine("readyok", 1, 10s)) << run.child->output();
  ::close(conn);
  EXPECT_EQ(run.child->finish(10s), 0);
  EXPECT_EQ(run.child->output(), "id name scripted\nreadyok\n");
  EXPECT_EQ(run.err(), "");
}

TEST(Connect, AProgramStartedByPathAloneReadsTheSettingsFileBesideIt) {
  Config cfg = testConfig();
  cfg.authToken = "tok-from-file";
  BridgeThread bridge(cfg, {fakeEngineSpec({})});
  struct Case {
    std::string what, name, conf;
    bool copy, viaPath;
    mode_t mode;
    std::string warned;  // the file the warning names, or empty
  } cases[] = {
      {"link", "gpu0", "gpu0.conf", false, false, 0600, ""},
      {"copy with extension", "gpu1.exe", "gpu1.conf", true, false, 0644, "gpu1.conf"},
      {"found on PATH", "gpu2", "gpu2.conf", false, true, 0600, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string program = dir.file(c.name);
    if (c.copy) {
      std::filesystem::copy_file(kConnect, program);
    } else {
      std::filesystem::create_symlink(kConnect, program);
    }
    dir.write(c.conf, "# " + c.what + "\nserver = " + loopback(bridge.port()) +
                          "\ntoken = tok-from-file\n");
    ASSERT_EQ(::chmod(dir.file(c.conf).c_str(), c.mode), 0);
    // A token in the environment loses to the one in the settings file.
    std::vector<std::string> env = {"CORVANE_TOKEN=wrong"};
    if (c.viaPath) env.push_back("PATH=" + dir.path() + ":/usr/bin:/bin");
    ConnectRun run({}, env, c.viaPath ? c.name : program);
    run.child->write("isready\n");
    EXPECT_TRUE(run.child->waitForLine("readyok", 1, 10s)) << c.what << ": " << run.child->output();
    run.child->write("quit\n");
    EXPECT_EQ(run.child->finish(10s), 0) << c.what;
    if (c.warned.empty()) {
      EXPECT_EQ(run.err(), "") << c.what;
    } else {
      EXPECT_NE(run.err().find("warning: " + dir.file(c.warned) + " holds the token"),
                std::string::npos)
          << c.what << ": " << run.err();
      EXPECT_EQ(run.err().find("tok-from-file"), std::string::npos);
    }
  }
}

TEST(Connect, ScanListsTheEnginesOfAManagementPort) {
  Config cfg = testConfig();
  cfg.mgmtListen = "127.0.0.1:0";
  // Scan lines name the configured port, so the engines get ports of their own here.
  const std::string big = loopback(freePort()), small = loopback(freePort());
  BridgeThread bridge(cfg, {fakeEngineSpec({}, "big-net", big),
                            fakeEngineSpec({}, "small-net", small)});
  ConnectRun run({"-scan", loopback(bridge.mgmtPort())});
  EXPECT_EQ(run.child->finish(10s), 0) << run.err();
  EXPECT_EQ(run.child->output(), "big-net " + big + "\nsmall-net " + small + "\n");
  // Nothing listens there: the failure goes to the standard error, for a user at a terminal.
  ConnectRun wrong({"-scan", loopback(freePort()), "-connect-timeout", "2s"});
  EXPECT_EQ(wrong.child->finish(10s), 1);
  EXPECT_NE(wrong.err().find("cannot connect"), std::string::npos) << wrong.err();
}

TEST(ConnectTls, ASessionOverTlsWithTheTokenWhenTheCertificateChecksOut) {
  const TestCa& ca = testCa();
  struct Case {
    std::string what;
    TlsStubBridge::Options server;
    std::vector<std::string> args;  // before the address
    std::string host;               // "localhost" or an address
    bool endInput;                  // end with the end of input instead of quit
    std::string clientSubject;      // what the server saw; empty: no client certificate
  } cases[] = {
      {"authority and name", {ca.serverCert, ca.serverKey}, {"-tls-ca", ca.caCert}, "localhost",
       false, ""},
      {"authority and IPv4 address", {ca.serverCert, ca.serverKey}, {"-tls-ca", ca.caCert},
       "127.0.0.1", true, ""},
      {"pin of a certificate nobody vouches for", {ca.otherServerCert, ca.otherServerKey},
       {"-tls-pin", certPin(ca.otherServerCert)}, "127.0.0.1", false, ""},
      {"client certificate to a bridge that asks",
       {ca.serverCert, ca.serverKey, ca.caCert, true},
       {"-tls-ca", ca.caCert, "-tls-cert", ca.clientCert, "-tls-key", ca.clientKey}, "localhost",
       false, "/CN=client"},
  };
  for (const Case& c : cases) {
    TlsStubBridge server(c.server);
    std::vector<std::string> args = {"-tls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.host + ":" + std::to_string(server.port()));
    ConnectRun run(args, {"CORVANE_TOKEN=tls-t0k"});
    // Each answer comes while the input stays open: every line leaves at once.
    run.child->write("uci\n");
    EXPECT_TRUE(run.child->waitForLine("uciok", 1, 10s)) << c.what << ": " << run.err();
    run.child->write("isready\n");
    EXPECT_TRUE(run.child->waitForLine("readyok", 1, 10s)) << c.what << ": " << run.err();
    if (c.endInput) {
      run.child->closeInput();
      EXPECT_EQ(run.child->finish(10s), 0) << c.what;
      EXPECT_EQ(run.child->output(), "id name tls-bridge\nuciok\nreadyok\nbye\n") << c.what;
      EXPECT_EQ(server.received(), "AUTH tls-t0k\nuci\nisready\n") << c.what;
    } else {
      run.child->write("quit\n");
      EXPECT_EQ(run.child->finish(10s), 0) << c.what;
      EXPECT_EQ(run.child->output(), "id name tls-bridge\nuciok\nreadyok\n") << c.what;
      EXPECT_EQ(server.received(), "AUTH tls-t0k\nuci\nisready\nquit\n") << c.what;
    }
    EXPECT_EQ(server.clientSubject(), c.clientSubject) << c.what;
    EXPECT_EQ(run.err(), "") << c.what;
  }
}

TEST(ConnectTls, EveryRefusalIsOneInfoStringAndNothingReachesTheBridge) {
  const TestCa& ca = testCa();
  struct Case {
    std::string what;
    TlsStubBridge::Options server;
    std::vector<std::string> args;  // before the address
    std::string host;
    std::string says;  // after "TLS with <host:port>: "
  } cases[] = {
      {"another authority", {ca.otherServerCert, ca.otherServerKey}, {"-tls-ca", ca.caCert},
       "localhost", "the bridge's certificate is not trusted (unable to get local issuer certificate)"},
      {"system store", {ca.serverCert, ca.serverKey}, {}, "localhost",
       "the bridge's certificate is not trusted (unable to get local issuer certificate)"},
      {"wrong pin", {ca.serverCert, ca.serverKey}, {"-tls-pin", certPin(ca.otherServerCert)},
       "localhost",
       "the bridge's certificate does not match the pin (its pin is " + certPin(ca.serverCert) + ")"},
      {"another host name", {ca.wrongHostCert, ca.serverKey}, {"-tls-ca", ca.caCert}, "localhost",
       "the bridge's certificate is not for localhost (host name mismatch)"},
      {"another address", {ca.wrongHostCert, ca.serverKey}, {"-tls-ca", ca.caCert}, "127.0.0.1",
       "the bridge's certificate is not for 127.0.0.1 (host name mismatch)"},
      {"expired", {ca.expiredCert, ca.serverKey}, {"-tls-ca", ca.caCert}, "localhost",
       "the bridge's certificate has expired"},
      {"no client certificate", {ca.serverCert, ca.serverKey, ca.caCert, true},
       {"-tls-ca", ca.caCert}, "localhost",
       "the bridge wants a client certificate (-tls-cert, -tls-key)"},
      {"client certificate of another authority", {ca.serverCert, ca.serverKey, ca.caCert, true},
       {"-tls-ca", ca.caCert, "-tls-cert", ca.otherClientCert, "-tls-key", ca.otherClientKey},
       "localhost", "the bridge refused the client certificate"},
  };
  for (const Case& c : cases) {
    TlsStubBridge server(c.server);
    std::vector<std::string> args = {"-tls"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string address = c.host + ":" + std::to_string(server.port());
    args.push_back(address);
    ConnectRun run(args, {"CORVANE_TOKEN=tls-t0k"});
    run.child->write("uci\n");
    EXPECT_EQ(run.child->finish(10s), 1) << c.what;
    const std::string line = "info string corvane-connect: TLS with " + address + ": " + c.says;
    EXPECT_EQ(run.child->output(), line + "\n") << c.what;
    EXPECT_EQ(run.err(), line + "\n") << c.what;
    EXPECT_EQ(server.received(), "") << c.what;
  }
}

TEST(ConnectTls, TheBridgeWithMutualTlsAdmitsOnlyTheClientWithItsCertificate) {
  const TestCa& ca = testCa();
  TempDir dir;
  Config cfg = testConfig();
  cfg.authToken = "mtls-t0k";
  cfg.tlsCert = ca.serverCert;
  cfg.tlsKey = ca.serverKey;
  cfg.tlsClientCa = ca.caCert;
  LogCapture log;
  BridgeThread bridge(cfg, {fakeEngineSpec({"record=" + dir.file("input")})});
  const std::string address = "localhost:" + std::to_string(bridge.port());
  struct Case {
    std::string what;
    std::vector<std::string> cert;  // -tls-cert and -tls-key, or nothing
    std::string says;               // empty: admitted
  } cases[] = {
      {"no certificate", {}, "the bridge wants a client certificate (-tls-cert, -tls-key)"},
      {"another authority's certificate",
       {"-tls-cert", ca.otherClientCert, "-tls-key", ca.otherClientKey},
       "the bridge refused the client certificate"},
      {"the authority's certificate", {"-tls-cert", ca.clientCert, "-tls-key", ca.clientKey}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-tls", "-tls-ca", ca.caCert};
    args.insert(args.end(), c.cert.begin(), c.cert.end());
    args.push_back(address);
    ConnectRun run(args, {"CORVANE_TOKEN=mtls-t0k"});
    run.child->write("uci\n");
    if (!c.says.empty()) {
      EXPECT_EQ(run.child->finish(10s), 1) << c.what;
      const std::string line = "info string corvane-connect: TLS with " + address + ": " + c.says + "\n";
      EXPECT_EQ(run.child->output(), line) << c.what;
      EXPECT_EQ(run.err(), line) << c.what;
      continue;
    }
    EXPECT_TRUE(run.child->waitForLine("uciok", 1, 10s)) << c.what << ": " << run.err();
    run.child->write("quit\n");
    EXPECT_EQ(run.child->finish(10s), 0) << c.what;
  }
  // Only the admitted client reached the engine, and its token stayed with the bridge.
  EXPECT_EQ(log.count("auth success"), 1);
  EXPECT_EQ(log.count("engine started"), 1);
  const std::string input = dir.read("input");
  EXPECT_NE(input.find("uci\n"), std::string::npos) << input;
  EXPECT_EQ(input.find("mtls-t0k"), std::string::npos) << input;
}

TEST(ConnectTls, TheBridgesRefusalOfTheTokenInsideTlsIsReportedAsWithout) {
  const TestCa& ca = testCa();
  TlsStubBridge server({ca.serverCert, ca.serverKey});
  const std::string address = "localhost:" + std::to_string(server.port());
  // Nothing but the AUTH line goes out: a GUI line that arrived after the server's close
  // would have the connection reset, and the refusal with it.
  ConnectRun run({"-tls", "-tls-ca", ca.caCert, address}, {"CORVANE_TOKEN=wrong"});
  EXPECT_EQ(run.child->finish(10s), 1);
  const std::string line = "info string corvane-connect: " + address + " refused the token\n";
  EXPECT_EQ(run.child->output(), line);
  EXPECT_EQ(run.err(), line);
}

TEST(ConnectTls, APlainTextPortIsToldApartWithinTheConnectLimit) {
  struct Case {
    std::string what;
    std::string answer;  // what the plain server sends once the client's hello has come
    std::string says;
  } cases[] = {
      {"a bridge refusing the hello as a token", "unauthorized\n",
       "the bridge does not speak TLS (is it a plain-text port?)"},
      {"an engine greeting", "id name plain\n", "the bridge does not speak TLS (is it a plain-text port?)"},
      {"a close", "", "the bridge closed the connection during the handshake (is it a plain-text port?)"},
      {"silence", "-", "no TLS answer within 1.5s (is it a plain-text port?)"},
  };
  for (const Case& c : cases) {
    Listener plain;
    const std::string address = loopback(plain.port);
    ConnectRun run({"-tls", "-connect-timeout", "1.5s", address}, {"CORVANE_TOKEN=tls-t0k"});
    run.child->write("uci\n");
    int conn = plain.accept(10s);
    ASSERT_GE(conn, 0) << c.what;
    std::string hello = readBytes(conn, 5, 10s);
    // A TLS handshake record: nothing of the token in clear text.
    ASSERT_EQ(hello.substr(0, 1), "\x16") << c.what;
    if (c.answer != "-") {
      if (!c.answer.empty()) ::send(conn, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
    }
    EXPECT_EQ(run.child->finish(10s), 1) << c.what;
    EXPECT_LT(Clock::now() - run.started, 1500ms + 2s) << c.what;
    const std::string line = "info string corvane-connect: TLS with " + address + ": " + c.says;
    EXPECT_EQ(run.child->output(), line + "\n") << c.what;
    EXPECT_EQ(run.err(), line + "\n") << c.what;
    std::string rest = readBytes(conn, 1 << 20, 2s);
    EXPECT_EQ((hello + rest).find("tls-t0k"), std::string::npos) << c.what;
    ::close(conn);
  }
}

TEST(ConnectTls, SendingAndReceivingAtOnceLoseNothing) {
  // The input thread sends while the main thread receives a flood, both on one TLS session.
  const TestCa& ca = testCa();
  TlsStubBridge server({ca.serverCert, ca.serverKey});
  ConnectRun run({"-tls", "-tls-ca", ca.caCert, "localhost:" + std::to_string(server.port())});
  constexpr int kFlood = 20000, kPings = 500;
  run.child->write("flood " + std::to_string(kFlood) + "\n");
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += "isready\n";
  run.child->write(pings);
  EXPECT_TRUE(run.child->waitForLine("readyok", kPings, 30s));
  EXPECT_TRUE(run.child->waitForLine("info string flood " + std::to_string(kFlood - 1), 1, 30s));
  run.child->write("quit\n");
  EXPECT_EQ(run.child->finish(10s), 0);
  int floods = 0;
  for (const std::string& l : run.child->lines()) floods += l.rfind("info string flood ", 0) == 0;
  EXPECT_EQ(floods, kFlood);
  EXPECT_EQ(server.received(), "flood " + std::to_string(kFlood) + "\n" + pings + "quit\n");
}

}  // namespace
}  // namespace corvane
