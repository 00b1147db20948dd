// The real corvane executable as a child of the test: started with a command line and extra
// environment variables, its standard error collected in a file, and its resources (open
// descriptors, threads, resident memory, child processes) read from /proc. The destructor
// kills the daemon's engines and then the daemon, and reaps it, on every way out of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/harness.h"

namespace corvane::testing {

// A free TCP port on 127.0.0.1 at the time of the call (the daemon binds it a moment later).
unsigned short freePort();

struct ProcessUsage {
  int fds = -1;
  int threads = -1;
  long rssKiB = -1;
  long peakRssKiB = -1;  // the most the resident size has been so far
  int children = -1;  // live child processes (zombies not included)
  int zombies = -1;   // children that have exited and were not reaped
};

// The lowest descriptor number free in process `pid`.
int lowestFreeFd(pid_t pid);

class Daemon {
 public:
  // Starts corvaneBin() with `args` and the test's environment, in which `env` ("NAME=VALUE")
  // adds or replaces variables.
  Daemon(std::vector<std::string> args, std::vector<std::string> env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Everything the daemon wrote to standard error so far.
  std::string log() const;
  int countLog(const std::string& needle) const;
  // Waits until `count` log lines contain `needle`.
  bool waitForLog(const std::string& needle, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  ProcessUsage usage() const;
  // The pids of the daemon's children (engines), zombies included.
  std::vector<pid_t> childPids() const;

 private:
  TempDir dir_;
  std::string logPath_;
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
