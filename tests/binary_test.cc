// The corvane executable itself: exit statuses and messages of start-up, the bridge idle
// exit, listen failures, and the addresses profile ports listen on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <asio/ip/tcp.hpp>

#include "base/version.h"
#include "io/net.h"
#include "testing/child.h"
#include "testing/command_lines.h"
#include "testing/daemon.h"
#include "testing/harness.h"
#include "testing/sanitizer.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

struct RunResult {
  int status = -1;  // exit status, or -1 when killed for running too long
  std::string err;  // standard error
};

// Runs the binary with `args` and exactly the environment `env` (plus PATH), collecting its
// standard error, until it exits or `limit` passes (then it is killed). `during` runs while
// the process is up.
RunResult runBinary(std::vector<std::string> args, std::vector<std::string> env,
              std::chrono::milliseconds limit = 5s) {
  int errPipe[2];
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    std::vector<char*> argv{const_cast<char*>(corvaneBin())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(corvaneBin(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  RunResult run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    run.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(errPipe[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return run;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(Binary, HelpAndUnusableCommandLinesExitWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of " + std::string(corvaneBin()) + ":"},
      {{"--help"}, 0, "Usage of " + std::string(corvaneBin()) + ":"},
  };
  for (const auto& c : kUnusableCommandLines) cases.push_back({c.args, 2, c.message});
  for (const auto& c : cases) {
    RunResult r = runBinary(c.args, {});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << r.err;
    EXPECT_TRUE(contains(r.err, "-engine-idle-timeout")) << r.err;  // the usage follows
  }
}

// A daemon serving the fake engine from a profile on a free port of 127.0.0.1, with `extra`
// options; its port in `port`.
std::unique_ptr<Daemon> fakeEngineDaemon(const TempDir& dir, unsigned short& port,
                                         std::vector<std::string> extra = {}) {
  port = freePort();
  dir.write("profiles.conf", fmt::format("fake {} {} plain\n", port, fakeEngine()));
  std::vector<std::string> args = {"-profiles", dir.file("profiles.conf"), "-listen",
                                   "127.0.0.1:5555", "-mgmt-listen", "", "-engine-idle-timeout",
                                   "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Daemon>(args);
}

// -version prints one line on the standard output, and the usage text shows each default
// once: the separator's help used to carry a "(default ##)" of its own.
TEST(Binary, VersionOfBothProgramsAndEachDefaultShownOnce) {
  TempDir dir;
  for (const char* bin : {corvaneBin(), CORVANE_CONNECT_BIN}) {
    Child run({bin, "-version"}, dir.file("stderr"));
    EXPECT_EQ(run.finish(10s), 0) << bin;
    const std::string name = std::filesystem::path(bin).filename();
    EXPECT_EQ(run.output(), name + " " + std::string(version()) + "\n") << bin;
    EXPECT_EQ(dir.read("stderr"), "") << bin;
  }
  RunResult help = runBinary({"-h"}, {});
  EXPECT_TRUE(contains(help.err, "Separator used when rewriting 'id name' (default \"##\")\n"))
      << help.err;
  EXPECT_FALSE(contains(help.err, "(default ##)")) << help.err;
  EXPECT_TRUE(contains(help.err, "  -ready-timeout string\n")) << help.err;
  EXPECT_TRUE(contains(help.err, "  -token-file string\n")) << help.err;
}

// The session token at start-up, on the real binary: from a file (-token-file or
// UCI_AUTH_TOKEN_FILE, its first line trimmed) or from the variable; a file that cannot
// give one ends the start-up naming it (status 1), a file every user can read is warned
// about, and the log says in one line whether clients must authenticate.
TEST(Binary, TokenFileStartUpCases) {
  TempDir dir;
  const std::string good = dir.write("token", " s3cret \nsecond line\n", 0600);
  const std::string open = dir.write("open-token", "s3cret\n", 0644);
  const std::string empty = dir.write("empty-token", " \n\nlater\n", 0600);
  const std::string missing = dir.file("missing-token");
  const std::string folder = dir.write("folder/x", "");
  const std::string folderPath = dir.file("folder");
  const std::string must = "clients must authenticate on every engine port";
  const std::string open_ = "no token set: every client that reaches an engine port is served";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;        // 1: start-up ends; 0: the bridge runs
    std::string says;  // a line of the log
    bool warned = false;
  } cases[] = {
      {"no token", {}, {}, 0, open_},
      {"the variable", {}, {"UCI_AUTH_TOKEN=s3cret"}, 0, must},
      {"the option", {"-token-file", good}, {}, 0, must},
      {"the variable naming the file", {}, {"UCI_AUTH_TOKEN_FILE=" + good}, 0, must},
      {"a file every user can read", {"-token-file", open}, {}, 0, must, true},
      {"a missing file", {"-token-file", missing}, {}, 1,
       "cannot read the token file: open " + missing + ": no such file or directory"},
      {"a missing file named by the variable", {}, {"UCI_AUTH_TOKEN_FILE=" + missing}, 1,
       "cannot read the token file: open " + missing + ": no such file or directory"},
      {"an empty first line", {"-token-file", empty}, {}, 1,
       "the token file " + empty + " is empty"},
      {"a folder", {"-token-file", folderPath}, {}, 1,
       "cannot read the token file: " + folderPath + " is not a regular file"},
      {"a device", {"-token-file", "/dev/zero"}, {}, 1,
       "cannot read the token file: /dev/zero is not a regular file"},
      {"a file and the variable", {"-token-file", good}, {"UCI_AUTH_TOKEN=other"}, 1,
       "both a token file (" + good + ") and the variable UCI_AUTH_TOKEN are set: give one"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-mgmt-listen="};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string log;
    if (c.status == 1) {
      RunResult r = runBinary(args, c.env);
      EXPECT_EQ(r.status, 1) << c.what;
      log = r.err;
    } else {
      Daemon daemon(args, c.env);
      EXPECT_TRUE(daemon.waitForLog("uci listener active")) << c.what << daemon.log();
      EXPECT_TRUE(daemon.running()) << c.what;
      log = daemon.log();
    }
    EXPECT_TRUE(contains(log, c.says + "\n")) << c.what << ": " << log;
    EXPECT_EQ(contains(log, must), c.status == 0 && c.says == must) << c.what << ": " << log;
    EXPECT_EQ(contains(log, open_), c.status == 0 && c.says == open_) << c.what << ": " << log;
    EXPECT_EQ(contains(log, "warning: every user can read the token file " + open + " (mode 0644)"),
              c.warned)
        << c.what << ": " << log;
    EXPECT_FALSE(contains(log, "s3cret")) << c.what << ": the token is never logged";
  }
}

// The token is the file's first line without the white space around it.
TEST(Binary, TheTokenFileAdmitsItsFirstLineOnly) {
  TempDir dir;
  unsigned short port = 0;
  const std::string token = dir.write("token", "\xEF\xBB\xBF s3cret \r\nsecond\n", 0600);
  auto daemon = fakeEngineDaemon(dir, port, {"-token-file", token});
  ASSERT_TRUE(daemon->waitForLog("uci listener active engine=fake")) << daemon->log();
  for (const char* line : {"AUTH second\n", "AUTH s3cret\n"}) {
    Client c(port);
    c.send(std::string(line) + "isready\n");
    EXPECT_EQ(c.readUntil("readyok"), std::string(line) == "AUTH s3cret\n") << line;
  }
  EXPECT_EQ(daemon->countLog("auth failed"), 1) << daemon->log();
  EXPECT_EQ(daemon->countLog("auth success"), 1) << daemon->log();
}

// The ready timeout reaches every wait for readyok, the preload's included: an engine that
// takes two seconds to load its network at the first new game fails the preload under a
// limit of one second (from the option or its variable) and passes it under five.
TEST(Binary, TheReadyTimeoutGovernsThePreload) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  } cases[] = {
      {{"-ready-timeout", "1s"}, {},
       "engine preload failed engine=fake err=timed out waiting for readyok engine=fake "
       "remote=preload"},
      {{}, {"UCI_READY_TIMEOUT=1s"},
       "engine preload failed engine=fake err=timed out waiting for readyok engine=fake "
       "remote=preload"},
      {{"-ready-timeout", "5s"}, {"UCI_READY_TIMEOUT=1s"}, "engine preloaded engine=fake pid="},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const unsigned short port = freePort();
    dir.write("profiles.conf", fmt::format("fake {} {} newgame-load=2000\n", port, fakeEngine()));
    std::vector<std::string> args = {"-profiles", dir.file("profiles.conf"), "-listen",
                                     "127.0.0.1:5555", "-mgmt-listen", "", "-preload"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Daemon daemon(args, c.env);
    EXPECT_TRUE(daemon.waitForLog(c.says, 1, 20s)) << daemon.log();
  }
}

TEST(Binary, InvalidIdleTimeoutsAreFatalAfterTheShutdownWarning) {
  RunResult r = runBinary({"-idle-exit-timeout", "15 m", "-mgmt-listen="}, {"LC0_SHUTDOWN_TIMEOUT=abc"});
  EXPECT_EQ(r.status, 1);
  auto warn = r.err.find("invalid LC0_SHUTDOWN_TIMEOUT=\"abc\", defaulting to 3s\n");
  auto fatal = r.err.find(
      "invalid idle timeout \"15 m\": use duration format (e.g. 15m) or integer seconds\n");
  ASSERT_NE(warn, std::string::npos) << r.err;
  ASSERT_NE(fatal, std::string::npos) << r.err;
  EXPECT_LT(warn, fatal);

  r = runBinary({"-mgmt-listen="}, {"LC0_ENGINE_IDLE_TIMEOUT=-5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "invalid idle timeout \"-5\": must be >= 0")) << r.err;

  r = runBinary({"-mgmt-listen=", "-ready-timeout", "0"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "invalid ready timeout \"0\": must be > 0\n")) << r.err;
}

TEST(Binary, AddressInUseEndsStartUp) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io);
  ASSERT_FALSE(listenTcp("127.0.0.1:0", taken));
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  RunResult r = runBinary({"-listen", addr, "-mgmt-listen="}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "failed to listen for engine ra0-veved on " + addr + ": listen tcp " +
                                  addr + ": bind: address already in use\n"))
      << r.err;
}

TEST(Binary, ProfileErrorsAreFatal) {
  TempDir dir;
  dir.write("p.conf", "# engines\n\nname 5565\n");
  RunResult r = runBinary({"-profiles", dir.file("p.conf"), "-mgmt-listen="}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "engine config failed: invalid profile line 3: \"name 5565\"\n"))
      << r.err;
}

TEST(Binary, SamePortWrittenTwoWaysFailsAtTheSecondListener) {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  ASSERT_FALSE(listenTcp("127.0.0.1:0", probe));
  std::string port = std::to_string(probe.local_endpoint().port());
  probe.close();
  TempDir dir;
  dir.write("p.conf", "a " + port + " /bin/true x\nb 0" + port + " /bin/true x\n");
  RunResult r = runBinary({"-profiles", dir.file("p.conf"), "-mgmt-listen="}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "uci listener active engine=a addr=127.0.0.1:" + port + " exec=/bin/true\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "failed to listen for engine b on 127.0.0.1:0" + port +
                                  ": listen tcp 127.0.0.1:0" + port +
                                  ": bind: address already in use\n"))
      << r.err;
}

// With an empty host in -listen, every profile port is on every local address: the table
// writes it 0.0.0.0, and the listener takes IPv6 clients as well as IPv4 ones, as the
// single-engine listener on ":5555" does.
TEST(Binary, ProfilePortsOnEveryAddressTakeIPv6ClientsToo) {
  TempDir dir;
  const unsigned short port = freePort();
  dir.write("profiles.conf", fmt::format("fake {} {} plain\n", port, fakeEngine()));
  Daemon daemon({"-profiles", dir.file("profiles.conf"), "-listen", ":5555", "-mgmt-listen", "",
                 "-engine-idle-timeout", "0"});
  ASSERT_TRUE(daemon.waitForLog(fmt::format("uci listener active engine=fake addr=0.0.0.0:{} ",
                                            port)))
      << daemon.log();
  for (const char* host : {"::1", "127.0.0.1"}) {
    Client c(port, host);
    ASSERT_TRUE(c.connected()) << host;
    c.send("isready\n");
    EXPECT_TRUE(c.readUntil("readyok")) << host;
    c.send("quit\n");
    EXPECT_TRUE(c.waitClosed()) << host;
  }
  EXPECT_TRUE(daemon.waitForLog("connection start engine=fake remote=[::1]:")) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("connection start engine=fake remote=127.0.0.1:")) << daemon.log();
}

TEST(Binary, IdleBridgeExitsWithStatusZero) {
  auto began = std::chrono::steady_clock::now();
  RunResult r = runBinary({"-idle-exit-timeout", "1s", "-listen", "127.0.0.1:0", "-mgmt-listen="}, {},
                    20s);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "idle auto-exit enabled timeout=1s\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "(threshold 1s), exiting bridge\n")) << r.err;
  // The first check comes five seconds after start-up; a loaded machine may delay it.
  const std::string head = "no active sessions for ";
  auto at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  int idle = std::atoi(r.err.c_str() + at + head.size());
  EXPECT_GE(idle, 5) << r.err;
  EXPECT_LE(idle, 9) << r.err;
  EXPECT_GE(took, 5s);
  EXPECT_LE(took, 15s);
}

// The bridge idle exit never fires while a session is connected or waiting for the engine:
// both are held past the first check (five seconds after start-up) with an idle timeout of
// one second; once both have ended, the bridge exits at a later check.
TEST(Binary, IdleExitNeverFiresWhileASessionIsConnectedOrWaiting) {
  TempDir dir;
  unsigned short port = 0;
  auto daemon = fakeEngineDaemon(dir, port, {"-idle-exit-timeout", "1s"});
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon->waitForLog("uci listener active engine=fake")) << daemon->log();
  {
    Client holder(port);
    holder.send("isready\n");
    ASSERT_TRUE(holder.readUntil("readyok"));
    Client waiting(port);
    ASSERT_TRUE(daemon->waitForLog("connection start engine=fake", 2)) << daemon->log();
    waiting.send("isready\n");
    auto firstCheck = started + 6500ms;
    EXPECT_TRUE(waiting.quietFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        firstCheck - std::chrono::steady_clock::now())));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->countLog("exiting bridge"), 0) << daemon->log();
    holder.send("quit\n");
    EXPECT_TRUE(waiting.readUntil("readyok"));
    EXPECT_EQ(daemon->countLog("exiting bridge"), 0) << daemon->log();
  }
  EXPECT_TRUE(daemon->waitForLog("(threshold 1s), exiting bridge", 1, 20s)) << daemon->log();
}

// With its descriptors used up, the daemon's accept fails: the failure is logged, the loop
// pauses instead of giving up, and once descriptors are free again the connection that
// waited is served.
TEST(Binary, AcceptErrorsAreLoggedAndTheLoopGoesOn) {
#if defined(CORVANE_TESTING_ASAN)
  // The sanitizers' runtime opens files of its own in its checks (the dynamic type check
  // reads the memory map) and ends the daemon when it cannot; the release build runs this.
  GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors";
#endif
  TempDir dir;
  unsigned short port = 0;
  auto daemon = fakeEngineDaemon(dir, port);
  ASSERT_TRUE(daemon->waitForLog("uci listener active engine=fake")) << daemon->log();
  rlimit old{};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeFd(daemon->pid()));
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  Client c(port);  // taken into the listen queue by the kernel
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(daemon->waitForLog(fmt::format("accept error engine=fake addr=127.0.0.1:{} err=", port)))
      << daemon->log();
  EXPECT_TRUE(daemon->waitForLog("too many open files")) << daemon->log();
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  c.send("isready\n");
  EXPECT_TRUE(c.readUntil("readyok", 10s)) << daemon->log();
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace corvane
