// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS message" in local time, ends
// in one line feed, and goes to standard error in one write(2) under a lock, so lines from
// different threads never interleave. There are no levels. Safe from any thread.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Writes one log line (prefix added, line feed added unless present).
void logLine(std::string_view message);
// Writes several log lines, in order, in one write(2).
void logLines(const std::vector<std::string>& messages);
// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a whole log line (prefix + message + line feed) for the given Unix time.
std::string formatLogLine(std::string_view message, long long unixSeconds);

// Test hook: while set, every line (prefix included) also goes to `sink`, called under the
// logger's lock. Pass an empty function to remove it.
void setLogTap(std::function<void(std::string_view)> sink);

}  // namespace corvane
