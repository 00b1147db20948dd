// Another program as a child of the test (a proxy in front of the daemon, a real engine asked
// directly): its standard input on a pipe the test writes, its standard output and error
// together on one pipe the test reads line by line with time limits, keeping every line. The
// destructor kills the child and reaps it, on every way out of a test. Used from the test's
// own thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class Child {
 public:
  // Starts `argv[0]` (a path) with `argv` and the test's environment; started() tells whether
  // that worked. With `stderrPath`, the standard error goes to that file instead of the
  // output pipe.
  explicit Child(std::vector<std::string> argv, const std::string& stderrPath = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void write(const std::string& bytes);
  // Ends the child's standard input.
  void closeInput();
  // The next line of output without its line feed, or nothing at the end of the output or
  // after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Reads output until `count` lines seen so far contain `needle`; false at the end of the
  // output or after `limit`.
  bool waitForLine(const std::string& needle, int count, std::chrono::milliseconds limit);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const;
  // Reads the output to its end and reaps the child; its exit status, or nothing when it is
  // still running after `limit` (it is killed then) or ended by a signal.
  std::optional<int> finish(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;  // the first line readLine has not returned
  bool fill(std::chrono::milliseconds limit);
};

}  // namespace corvane::testing
