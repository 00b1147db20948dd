// corvane-connect, the engine program a GUI starts, run as a GUI runs it: its standard input
// written line by line, its standard output read line by line, its standard error apart. The
// bridge runs in the test (or a scripted server stands in for it, where the test must see
// the bytes on the wire).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "testing/child.h"
#include "testing/daemon.h"
#include "testing/harness.h"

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
  // ...while the other direction stays open for the answer.
  ASSERT_EQ(::send(conn, "readyok\n", 8, MSG_NOSIGNAL), 8);
  EXPECT_TRUE(run.child->waitForLine("readyok", 1, 10s)) << run.child->output();
  ::close(conn);
  EXPECT_EQ(run.child->finish(10s), 0);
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

}  // namespace
}  // namespace corvane
