#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

extern char** environ;

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::string& stderrPath) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (stderrPath.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  // The test ignores SIGPIPE; the child gets every signal's default back, and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  closeInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void Child::write(const std::string& bytes) {
  // A child that has already ended (a refusal test's, often) leaves a pipe without a reader:
  // the write fails with EPIPE instead of raising SIGPIPE in the test, and the signal the
  // write left pending on this thread is taken back.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  std::size_t off = 0;
  while (in_ >= 0 && off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EPIPE) {
      timespec now{};
      sigtimedwait(&pipe, nullptr, &now);
    }
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Reads what the pipe holds within `limit` and cuts it into lines; false at the end or on
// time-out. A last line without a line feed is kept once the output ends.
bool Child::fill(std::chrono::milliseconds limit) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::read(out_, tmp, sizeof tmp);
  if (n <= 0) {
    if (!buf_.empty()) lines_.push_back(std::move(buf_));
    buf_.clear();
    ::close(out_);
    out_ = -1;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  for (auto lf = buf_.find('\n'); lf != std::string::npos; lf = buf_.find('\n')) {
    lines_.push_back(buf_.substr(0, lf));
    buf_.erase(0, lf + 1);
  }
  return true;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (next_ == lines_.size()) {
    if (!fill(leftUntil(deadline)) && next_ == lines_.size()) return std::nullopt;
  }
  return lines_[next_++];
}

bool Child::waitForLine(const std::string& needle, int count, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (std::size_t seen = 0;;) {
    for (; seen < lines_.size(); ++seen) {
      count -= lines_[seen].find(needle) != std::string::npos;
    }
    if (count <= 0) return true;
    if (!fill(leftUntil(deadline))) return false;
  }
}

std::string Child::output() const {
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all + buf_;
}

std::optional<int> Child::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  while (out_ >= 0 && leftUntil(deadline).count() > 0) fill(leftUntil(deadline));
  // The output may end before the process does; its pidfd becomes readable when it exits.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(leftUntil(deadline).count()));
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }
  pid_ = -1;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace corvane::testing
