/*
 * Writes timestamped lines to standard error under one process-wide mutex and can copy each line
 * to a tap. Lines are formatted before the lock is taken. Each call, single line or batch, reaches
 * the descriptor through one writeAll while the lock is held, so output from different threads
 * does not interleave.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace corvane {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// Created on first use, like the mutex above, so the tap exists whenever it is first touched.
std::function<void(std::string_view)>& tap() {
  static std::function<void(std::string_view)> t;
  return t;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A short write leaves the rest of the data for the next pass of the loop.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view message) {
  // Formatted outside the lock, so only the write and the tap call are serialized.
  std::string line = formatLogLine(message, static_cast<long long>(::time(nullptr)));
  std::lock_guard lock(logMutex());
  writeAll(STDERR_FILENO, line);
  if (tap()) tap()(line);
}

}  // namespace

std::string formatLogLine(std::string_view message, long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  // The prefix makes line non-empty, so back() is valid. A message that already ends in a line
  // feed gets no second one.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) { emit(message); }

void logLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  // One timestamp serves the whole batch, so all its lines carry the same time.
  const long long now = static_cast<long long>(::time(nullptr));
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  std::string all;
  for (const std::string& m : messages) {
    lines.push_back(formatLogLine(m, now));
    all += lines.back();
  }
  std::lock_guard lock(logMutex());
  writeAll(STDERR_FILENO, all);
  if (tap()) {
    for (const std::string& line : lines) tap()(line);
  }
}

void fatalLine(std::string_view message) {
  // _exit skips atexit handlers and stdio flushing. The line itself was already written with
  // write(2).
  emit(message);
  ::_exit(1);
}

void setLogTap(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  tap() = std::move(sink);
}

}  // namespace corvane
