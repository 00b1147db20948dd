#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.h"

extern char** environ;

namespace corvane {

namespace {

// A candidate found on PATH: a regular file that this process may execute.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  if (env == nullptr || *env == '\0') return std::nullopt;
  std::string_view rest(env);
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0-2 never meets a pipe end already sitting there (a daemon started with
// a closed standard descriptor would otherwise hand out 0, 1 or 2 here).
Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe2");
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (UniqueFd* end : {&readEnd, &writeEnd}) {
    if (end->get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      Error err = Error::fromErrno(errno, "fcntl");
      readEnd.reset();
      writeEnd.reset();
      return err;
    }
    end->reset(moved);
  }
  return {};
}

class FileActions {
 public:
  FileActions() { rc_ = ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() {
    if (rc_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int initError() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int rc_;
};

class SpawnAttr {
 public:
  SpawnAttr() { rc_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int initError() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

// Fills the file actions and attributes: the three pipe ends become 0-2 (dup2 drops their
// close-on-exec flag), everything from 3 up is closed as a safety net behind close-on-exec,
// and the child starts with default dispositions and no blocked signal whatever the daemon
// ignores (SIGPIPE) or blocks.
int prepareChild(FileActions& fa, SpawnAttr& attr, int in, int out, int err) {
  if (int rc = fa.initError()) return rc;
  if (int rc = attr.initError()) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), in, STDIN_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), out, STDOUT_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), err, STDERR_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1)) return rc;
  // Every bit set by hand: sigfillset leaves out the C library's two internal real-time
  // signals, which posix_spawn would then leave ignored in the child, and an ignored signal
  // stays ignored across exec.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all)) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// The daemon's environment less the `withheld` variables, as an envp array whose texts
// belong to `environ`.
std::vector<char*> childEnvironment(const std::vector<std::string>& withheld) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view name(*e);
    name = name.substr(0, name.find('='));
    if (std::find(withheld.begin(), withheld.end(), name) != withheld.end()) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Used only to undo a start that cannot be completed: the child never saw its pipes used.
void killAndCollect(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<SpawnedProcess> spawnProcess(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& withheld) {
  if (path.empty()) return Error::make("exec: no command");
  std::string execPath = path;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found) {
      return Error::make(fmt::format("exec: {}: executable file not found in $PATH", quote(path)));
    }
    execPath = std::move(*found);
  }

  // The child's ends close when this function returns; the daemon's ends move into the
  // result. Every error path below releases both through these owners.
  UniqueFd inR, inW, outR, outW, errR, errW;
  if (Error e = makePipe(inR, inW)) return Error::wrap("stdin pipe failed", e);
  if (Error e = makePipe(outR, outW)) return Error::wrap("stdout pipe failed", e);
  if (Error e = makePipe(errR, errW)) return Error::wrap("stderr pipe failed", e);

  FileActions fa;
  SpawnAttr attr;
  if (int rc = prepareChild(fa, attr, inR.get(), outW.get(), errW.get())) {
    return Error::fromErrno(rc, "posix_spawn");
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp = childEnvironment(withheld);
  pid_t pid = -1;
  // glibc reports a failed exec through the return value and collects that child itself.
  if (int rc = ::posix_spawn(&pid, execPath.c_str(), fa.get(), attr.get(), argv.data(),
                             envp.data())) {
    return Error::fromErrno(rc, "fork/exec", execPath);
  }

  // The child stays a zombie until it is reaped, so the pid cannot be reused before this.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    Error err = Error::fromErrno(errno, "pidfd_open");
    killAndCollect(pid);
    return err;
  }

  SpawnedProcess p;
  p.pid = pid;
  p.pidfd.reset(pidfd);
  p.stdinW = std::move(inW);
  p.stdoutR = std::move(outR);
  p.stderrR = std::move(errR);
  return p;
}

void discardProcess(SpawnedProcess& p) {
  if (p.pid > 0) killAndCollect(p.pid);
  p.pid = -1;
}

Result<std::optional<int>> reapProcess(int pidfd) {
  // P_PIDFD (Linux 5.4) is not yet named by every C library.
  constexpr auto kByPidfd = static_cast<idtype_t>(3);
  for (;;) {
    siginfo_t info{};
    if (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "wait");
    }
    if (info.si_pid == 0) return std::optional<int>();  // still running
    // The same raw status that waitpid would have given.
    switch (info.si_code) {
      case CLD_EXITED:
        return std::optional<int>((info.si_status & 0xff) << 8);
      case CLD_DUMPED:
        return std::optional<int>((info.si_status & 0x7f) | 0x80);
      default:
        return std::optional<int>(info.si_status & 0x7f);
    }
  }
}

std::string signalDescription(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return fmt::format("signal {}", sig);
}

Error exitErrorFromStatus(int waitStatus) {
  std::string text;
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return {};
    text = fmt::format("exit status {}", WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    text = "signal: " + signalDescription(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
  } else if (WIFSTOPPED(waitStatus)) {
    text = "stop signal: " + signalDescription(WSTOPSIG(waitStatus));
  } else if (WIFCONTINUED(waitStatus)) {
    text = "continued";
  } else {
    text = fmt::format("unknown wait status {:#x}", waitStatus);
  }
  return Error::make(std::move(text));
}

Error killProcess(int pidfd) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    return Error::fromErrno(errno);
  }
  return {};
}

}  // namespace corvane
