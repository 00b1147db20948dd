/*
 * Starts the corvane executable with posix_spawn and a merged environment, with standard input and
 * output on /dev/null and standard error appended to a file in its own temporary directory, then
 * inspects it through that file and /proc. Log queries reread the whole file on each call, so
 * waitForLog polls it until enough lines match or the deadline passes. Finding children means
 * scanning every /proc entry for a parent pid equal to the daemon's; usage() and the destructor
 * both build on that scan, which finds the engines only while the daemon is still alive as their
 * parent.
 */
#include "testing/daemon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::testing {

// Binding port 0 lets the kernel choose; getsockname reads the choice back. The result is 0 when
// the bind or the lookup fails.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// dir_ is declared before logPath_, so the directory exists before its file name is taken.
Daemon::Daemon(std::vector<std::string> args, std::vector<std::string> env)
    : logPath_(dir_.file("stderr")) {
  // `env` replaces inherited variables of the same name.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  // Each inherited entry is dropped when a caller entry has the same name, the text before '='.
  // For example, env {"HOME=/x"} with HOME=/root inherited leaves only HOME=/x, placed first.
  std::vector<std::string> envs = std::move(env);
  for (char** e = environ; *e; ++e) {
    std::string inherited = *e;
    bool replaced = false;
    for (const auto& mine : envs) replaced = replaced || nameOf(mine) == nameOf(inherited);
    if (!replaced) envs.push_back(std::move(inherited));
  }
  // envp and argv point into envs, args and bin, which must live until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = corvaneBin();
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // With no spawn attributes, the daemon inherits the test's signal mask and any ignored signal
  // dispositions.
  posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // On failure pid_ stays -1, so running() is false and the destructor skips the kill.
  if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Daemon::~Daemon() {
  if (pid_ <= 0) return;
  // Engines first: one that has stopped reading would outlive its daemon.
  for (pid_t child : childPids()) ::kill(child, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool Daemon::running() {
  if (pid_ <= 0) return false;
  // A result of 0 means still running. Once the daemon has exited, this call reaps it, and later
  // calls see waitpid fail and also report false.
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::string Daemon::log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Daemon::countLog(const std::string& needle) const {
  std::istringstream in(log());
  int n = 0;
  // Counts lines, not occurrences: a line holding the needle twice counts once, and a last line
  // without a line feed counts too.
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

bool Daemon::waitForLog(const std::string& needle, int count,
                        std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is checked before the deadline, so a zero limit still succeeds when the log already
  // has enough lines.
  while (countLog(needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls a file
  }
  return true;
}

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expects the text to begin with a line feed so that the first field matches as well. The +2 skips
// that line feed and the colon; atol skips the blanks and stops before " kB". For example,
// "\nThreads:\t4" gives 4. A missing field gives -1.
long statusField(const std::string& status, const std::string& name) {
  auto pos = status.find("\n" + name + ":");
  if (pos == std::string::npos) return -1;
  return std::atol(status.c_str() + pos + name.size() + 2);
}

// The parent pid and the state letter from /proc/PID/stat (the command may hold spaces).
bool statOf(pid_t pid, pid_t& ppid, char& state) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command. The state letter sits two characters later and the parent pid
  // follows it. A process that is gone reads as empty and yields false.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 4 >= s.size()) return false;
  std::istringstream rest(s.substr(close + 2));
  rest >> state >> ppid;
  return static_cast<bool>(rest);
}

}  // namespace

int lowestFreeFd(pid_t pid) {
  std::set<int> used;
  // Skips the "." and ".." entries. An unreadable directory leaves the set empty, and the result
  // is then 0.
  if (DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(fds)) {
      if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
    }
    ::closedir(fds);
  }
  int fd = 0;
  while (used.count(fd)) ++fd;
  return fd;
}

std::vector<pid_t> Daemon::childPids() const {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    // Non-numeric entries such as "self" give 0 and are skipped. A process that ends between
    // readdir and the stat read fails statOf and is left out.
    pid_t p = std::atoi(e->d_name);
    pid_t ppid = 0;
    char state = 0;
    if (p > 0 && statOf(p, ppid, state) && ppid == pid_) out.push_back(p);
  }
  ::closedir(proc);
  return out;
}

// Fields that cannot be read stay at -1: fds when the fd directory won't open, and threads or
// memory when the field is absent. children and zombies are always set.
ProcessUsage Daemon::usage() const {
  ProcessUsage u;
  const std::string base = "/proc/" + std::to_string(pid_);
  if (DIR* fds = ::opendir((base + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = ::readdir(fds)) u.fds += e->d_name[0] != '.';
    ::closedir(fds);
  }
  std::string status = "\n" + readFile(base + "/status");
  u.threads = static_cast<int>(statusField(status, "Threads"));
  u.rssKiB = statusField(status, "VmRSS");
  u.peakRssKiB = statusField(status, "VmHWM");
  u.children = 0;
  u.zombies = 0;
  for (pid_t child : childPids()) {
    pid_t ppid = 0;
    char state = 0;
    // The state is read a second time here. A child that vanished since the scan is counted in
    // neither total.
    if (!statOf(child, ppid, state)) continue;
    if (state == 'Z') {
      ++u.zombies;
    } else {
      ++u.children;
    }
  }
  return u;
}

}  // namespace corvane::testing
