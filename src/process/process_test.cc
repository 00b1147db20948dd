/*
 * Runs real children, /bin/sh scripts and the harness's FAKE_ENGINE, through spawnProcess and
 * checks what reaches them and what comes back, from pipe contents to exit texts and start errors.
 * readLine, waitExit and exitText wrap the blocking pipes and pidfd in bounded polls, so each test
 * can compare a child's output and its end as plain strings. Several tests change process-wide
 * state (environment, signal disposition and mask, descriptor limit, descriptor table) and put it
 * back before they assert or return.
 */
#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/harness.h"
#include "testing/sanitizer.h"

namespace corvane {
namespace {

using testing::TempDir;

// Every poll here waits at most this long, so a child that hangs fails its test instead of
// stalling the run.
constexpr int kWaitMs = 10000;

// Reads one line (without its line feed) from a blocking pipe; "<timeout>" or "<eof>" when
// none comes.
std::string readLine(int fd) {
  // Reads a byte at a time so nothing past the line feed is taken from the pipe; the next call
  // reads it. At end of file a partial line is returned first, and only the following call gives
  // "<eof>".
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; both count as no data.
    if (::poll(&p, 1, kWaitMs) != 1) return "<timeout>";
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? "<eof>" : line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void writeText(const UniqueFd& fd, const std::string& text) {
  // A failing gtest ASSERT here returns only from this helper, but the test is still marked
  // failed.
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Waits for the pidfd to report the exit, then collects it.
Result<int> waitExit(const SpawnedProcess& p) {
  // reapProcess never waits, so the exit is first awaited on the pidfd; if the pidfd is readable
  // yet nothing is collected, that is reported as an error.
  pollfd pfd{p.pidfd.get(), POLLIN, 0};
  if (::poll(&pfd, 1, kWaitMs) != 1) return Error::make("child did not exit in time");
  auto status = reapProcess(p.pidfd.get());
  if (!status.ok()) return status.err;
  if (!status.value) return Error::make("pidfd readable but no exit");
  return *status.value;
}

std::string exitText(const SpawnedProcess& p) {
  // Folds every outcome into one string: "" for exit status 0, the exit error's message otherwise,
  // or "wait failed: ..." when the exit could not be collected.
  Result<int> status = waitExit(p);
  if (!status.ok()) return "wait failed: " + status.err.message();
  Error err = exitErrorFromStatus(status.value);
  return err ? err.message() : "";
}

// Needs no descriptor of its own, so it works with the descriptor table full.
int countOpenFds() {
  int n = 0;
  // F_GETFD fails with EBADF on a free slot. Only the first 4096 slots are counted, which covers
  // the 256-descriptor limit set below.
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// Sets a variable for one scope and then restores its former value, or removes it if it had none.
// name_ keeps the caller's pointer, so the name must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv replaces it.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Process, ReportsTheExitOfShellChildren) {
  struct Case {
    std::string script;
    std::string want;
  };
  // Each script kills its own shell through $$, so the status carries the signal itself rather
  // than an exit code.
  const std::vector<Case> cases = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"kill -PIPE $$", "signal: broken pipe"},
  };
  for (const Case& c : cases) {
    auto p = spawnProcess("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p.ok()) << p.err.message();
    EXPECT_EQ(exitText(p.value), c.want) << c.script;
  }
}

TEST(Process, ReportsACrashAsASegmentationFault) {
  // Whether a core is written depends on the machine's core pattern, so both forms pass.
  auto p = spawnProcess("/bin/sh", {"-c", "ulimit -c 0; kill -SEGV $$"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  // ulimit -c 0 keeps the crash from writing a core where the limit allows it.
  std::string got = exitText(p.value);
  EXPECT_TRUE(got == "signal: segmentation fault" ||
              got == "signal: segmentation fault (core dumped)")
      << got;
}

TEST(Process, FormatsWaitStatuses) {
  struct Case {
    int status;
    std::string want;
  };
  // Statuses are hand-built in the usual Linux layout: exit code in bits 8-15, signal in the low 7
  // bits, 0x80 for a core. For example, 42 << 8 is 10752, which gives "exit status 42". Signal 34
  // has no description, so it falls back to "signal 34". A low byte of 0x7f with the signal above
  // it means stopped, and 0xffff means continued.
  const std::vector<Case> cases = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {42 << 8, "exit status 42"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT, "signal: aborted"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGQUIT | 0x80, "signal: quit (core dumped)"},
      {SIGILL, "signal: illegal instruction"},
      {SIGTRAP, "signal: trace/breakpoint trap"},
      {SIGBUS, "signal: bus error"},
      {SIGFPE, "signal: floating point exception"},
      {SIGUSR2, "signal: user defined signal 2"},
      {SIGALRM, "signal: alarm clock"},
      {SIGSYS, "signal: bad system call"},
      {34, "signal: signal 34"},
      {0x7f | (SIGSTOP << 8), "stop signal: stopped (signal)"},
      {0xffff, "continued"},
  };
  for (const Case& c : cases) {
    Error err = exitErrorFromStatus(c.status);
    EXPECT_EQ(err ? err.message() : "", c.want) << "status " << c.status;
    // A stopped or continued status also yields a non-empty error, so error truth and a non-empty
    // message must agree.
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty()) << "status " << c.status;
  }
}

TEST(Process, ConnectsThreePipesToTheChildsStandardStreams) {
  // pwd shows that the child starts in the test's working directory.
  auto p = spawnProcess("/bin/sh", {"-c", "read x; echo \"out $x\"; echo \"err $x\" >&2; pwd"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  writeText(p.value.stdinW, "hello\n");
  EXPECT_EQ(readLine(p.value.stdoutR.get()), "out hello");
  EXPECT_EQ(readLine(p.value.stderrR.get()), "err hello");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(readLine(p.value.stdoutR.get()), cwd);
  // End of file arrives only once the child exits, which shows the parent kept no write end of the
  // stdout pipe.
  EXPECT_EQ(readLine(p.value.stdoutR.get()), "<eof>");
  EXPECT_EQ(exitText(p.value), "");
}

TEST(Process, ChildGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
  // The daemon's own state that must not reach the child.
  struct sigaction ignore {};
  // The ignored SIGPIPE and blocked SIGUSR1 are state the spawn must reset for the child.
  // pthread_sigmask changes only this thread, which is the one that spawns.
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_TRUE(inherited.valid());
  ScopedEnv env("CORVANE_PROCESS_MARK", "seen by the child");

  auto p = spawnProcess(FAKE_ENGINE, {"env=CORVANE_PROCESS_MARK"});

  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  // The signal state was restored above, before this point, so a failed assertion cannot leave it
  // changed for later tests.
  ASSERT_TRUE(p.ok()) << p.err.message();

  writeText(p.value.stdinW, "fake selfcheck\n");
  std::vector<std::string> check;
  for (std::size_t i = 0; i < testing::kIsolatedEngineSelfcheck.size(); ++i) {
    check.push_back(readLine(p.value.stdoutR.get()));
  }
  EXPECT_EQ(check, testing::kIsolatedEngineSelfcheck);
  EXPECT_EQ(readLine(p.value.stdoutR.get()), "env CORVANE_PROCESS_MARK=seen by the child");

  // Each of the four ends kept by the parent must be close-on-exec, so that later children do not
  // inherit them.
  for (const UniqueFd* fd : {&p.value.pidfd, &p.value.stdinW, &p.value.stdoutR, &p.value.stderrR}) {
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC) << "fd " << fd->get();
  }
  // Closing the write end ends the child's input; a clean exit is expected after it.
  p.value.stdinW.reset();
  EXPECT_EQ(exitText(p.value), "");
}

// A variable the caller withholds never reaches the child; the others still do, and the
// daemon's own environment keeps it.
TEST(Process, WithheldVariablesStayOutOfTheChildsEnvironment) {
  ScopedEnv secret("CORVANE_PROCESS_SECRET", "not for engines");
  ScopedEnv mark("CORVANE_PROCESS_MARK", "seen by the child");
  auto p = spawnProcess(FAKE_ENGINE, {"env=CORVANE_PROCESS_SECRET", "env=CORVANE_PROCESS_MARK"},
                        {"CORVANE_PROCESS_SECRET"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  writeText(p.value.stdinW, "fake selfcheck\n");
  for (int i = 0; i < 3; ++i) readLine(p.value.stdoutR.get());  // descriptors and signals
  EXPECT_EQ(readLine(p.value.stdoutR.get()), "env CORVANE_PROCESS_SECRET unset");
  EXPECT_EQ(readLine(p.value.stdoutR.get()), "env CORVANE_PROCESS_MARK=seen by the child");
  // Withholding the variable affects only the child's environment; the parent still has it.
  EXPECT_STREQ(::getenv("CORVANE_PROCESS_SECRET"), "not for engines");
  p.value.stdinW.reset();
  EXPECT_EQ(exitText(p.value), "");
}

TEST(Process, PassesThePathAsGivenAsArgvZeroFollowedByTheArguments) {
  auto p = spawnProcess(FAKE_ENGINE, {"first", "", "with space"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  writeText(p.value.stdinW, "fake args\n");
  // The empty argument keeps its own argv slot, which shows up as two spaces after "first".
  EXPECT_EQ(readLine(p.value.stdoutR.get()),
            std::string("argv ") + FAKE_ENGINE + " first  with space");
  p.value.stdinW.reset();
  EXPECT_EQ(exitText(p.value), "");
}

TEST(Process, SearchesPathForANameWithoutSlash) {
  TempDir tmp;
  // d1 holds a directory named fakeeng, d2 a file without an execute bit, and d3 a symlink to
  // FAKE_ENGINE. With /nonexistent placed first, the search must skip all three bad entries before
  // it takes d3.
  std::string asDir = tmp.path() + "/d1", notExec = tmp.path() + "/d2", good = tmp.path() + "/d3";
  for (const std::string& d : {asDir, notExec, good}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((asDir + "/fakeeng").c_str(), 0755), 0);
  tmp.write("d2/fakeeng", "#!/bin/sh\necho wrong\n", 0644);
  ASSERT_EQ(::symlink(FAKE_ENGINE, (good + "/fakeeng").c_str()), 0);

  {
    ScopedEnv path("PATH", "/nonexistent:" + asDir + ":" + notExec + ":" + good);
    auto p = spawnProcess("fakeeng", {"x"});
    ASSERT_TRUE(p.ok()) << p.err.message();
    writeText(p.value.stdinW, "fake args\n");
    // argv[0] stays the bare name, not the path that was found.
    EXPECT_EQ(readLine(p.value.stdoutR.get()), "argv fakeeng x");
    p.value.stdinW.reset();
    EXPECT_EQ(exitText(p.value), "");
  }
  {
    // Without d3, a regular but non-executable file does not count as found.
    ScopedEnv path("PATH", asDir + ":" + notExec);
    auto p = spawnProcess("fakeeng", {});
    EXPECT_EQ(p.err.message(), "exec: \"fakeeng\": executable file not found in $PATH");
  }
}

TEST(Process, ReportsStartErrorsWithThePath) {
  TempDir tmp;
  std::string missing = tmp.path() + "/missing";
  std::string plain = tmp.write("plain", "#!/bin/sh\n", 0644);
  std::string garbage = tmp.write("garbage", std::string("\x01\x02\x03garbage\n"), 0755);
  struct Case {
    std::string path;
    std::string want;
  };
  // A directory and a file without an execute bit both give permission denied. A path containing
  // '/' is never searched for, even a relative one.
  const std::vector<Case> cases = {
      {missing, "fork/exec " + missing + ": no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {tmp.path(), "fork/exec " + tmp.path() + ": permission denied"},
      {garbage, "fork/exec " + garbage + ": exec format error"},
      {"./corvane-no-such-engine", "fork/exec ./corvane-no-such-engine: no such file or directory"},
      {"corvane-no-such-engine",
       "exec: \"corvane-no-such-engine\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    auto p = spawnProcess(c.path, {"-x"});
    EXPECT_FALSE(p.ok()) << c.path;
    EXPECT_EQ(p.err.message(), c.want);
    // On failure the value stays a default SpawnedProcess.
    EXPECT_EQ(p.value.pid, -1);
  }
}

TEST(Process, LeavesNoDescriptorBehindWhenAStartFails) {
  int before = countOpenFds();
  // Ten rounds of each failure make even a single leaked descriptor per call show in the count.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(spawnProcess("/nonexistent/engine", {}).ok());
    EXPECT_FALSE(spawnProcess("corvane-no-such-engine", {}).ok());
  }
  EXPECT_EQ(countOpenFds(), before);
}

TEST(Process, ReportsEachDescriptorShortageAndReleasesWhatItMade) {
#if defined(CORVANE_TESTING_ASAN)
  // The sanitizer runtimes open files of their own while they check and report, and fail
  // in odd ways with a full descriptor table; the plain build runs this test.
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The lowered limit keeps the filler loop short and inside countOpenFds's range.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Fills the table up, then frees exactly `spare` descriptors.
  std::vector<UniqueFd> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.emplace_back(fd);
  }
  struct Case {
    int spare;
    std::string want;
  };
  // A start needs seven descriptors: six for the three pipe2 pairs and one for the pidfd. With 0
  // or 1 spare, the stdin pair fails; with 2, the stdout pair fails; with 4, the stderr pair
  // fails; with 6, pidfd_open fails and the child is killed; with 7, the start succeeds.
  const std::vector<Case> cases = {
      {0, "stdin pipe failed: pipe2: too many open files"},
      {1, "stdin pipe failed: pipe2: too many open files"},
      {2, "stdout pipe failed: pipe2: too many open files"},
      {4, "stderr pipe failed: pipe2: too many open files"},
      {6, "pidfd_open: too many open files"},
      {7, ""},
  };
  for (const Case& c : cases) {
    // Each case frees its spares from a full table and refills them at its end, so the cases do
    // not add up.
    for (int i = 0; i < c.spare; ++i) fillers.pop_back();
    int before = countOpenFds();
    auto p = spawnProcess(FAKE_ENGINE, {});
    EXPECT_EQ(p.err.message(), c.want) << "spare " << c.spare;
    if (p.ok()) {
      p.value.stdinW.reset();
      EXPECT_EQ(exitText(p.value), "");
    } else {
      EXPECT_EQ(p.err.errnum(), EMFILE);
    }
    // Resetting closes the spawned descriptors, so the successful case must also return to the
    // count taken before it.
    p.value = SpawnedProcess{};
    EXPECT_EQ(countOpenFds(), before) << "spare " << c.spare;
    for (int i = 0; i < c.spare; ++i)
      fillers.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  fillers.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(Process, KillsAndReapsAChildOnce) {
  auto p = spawnProcess(FAKE_ENGINE, {"stop-reading"});
  ASSERT_TRUE(p.ok()) << p.err.message();
  auto early = reapProcess(p.value.pidfd.get());
  ASSERT_TRUE(early.ok()) << early.err.message();
  // A running child gives an empty value, not an error.
  EXPECT_FALSE(early.value.has_value());  // running: nothing to collect yet

  EXPECT_FALSE(killProcess(p.value.pidfd.get()));
  EXPECT_EQ(exitText(p.value), "signal: killed");
  // The exit has already been collected by exitText, so a second reap fails.
  EXPECT_EQ(reapProcess(p.value.pidfd.get()).err.message(), "wait: no child processes");
  // The child is gone and collected: its pidfd signals nobody, whoever has the pid now.
  EXPECT_EQ(killProcess(p.value.pidfd.get()).message(), "no such process");
  // INT_MAX is no open descriptor, so the kill fails with EBADF.
  EXPECT_EQ(killProcess(INT_MAX).message(), "bad file descriptor");
}

}  // namespace
}  // namespace corvane
