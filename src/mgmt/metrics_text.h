// The page the metrics endpoint serves: the bridge's counters in the Prometheus text
// exposition format 0.0.4, and the process figures read from /proc. renderMetrics reads the
// counters, which belong to the io thread, so it runs there; readProcessStats reads files and
// runs on the blocking pool. Both are otherwise pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/metrics.h"

namespace corvane {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One engine on the page: its name (the `engine` label) and its counters. Both are borrowed
// from objects that live for the whole run.
struct EngineSeries {
  std::string_view name;
  const EngineMetrics* metrics = nullptr;
};

// What the process metrics show; a figure that could not be read is left out of the page.
struct ProcessStats {
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> openFds;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> cpuSeconds;        // user and system time of every thread
};

// This process's figures, from /proc/self and getrusage.
ProcessStats readProcessStats();

// The whole page, every family with its HELP and TYPE lines. `users`: the sessions of each
// named user (a users file); their families are left out when there is none.
std::string renderMetrics(std::span<const EngineSeries> engines, const MgmtRequests& mgmt,
                          const ProcessStats& process,
                          const std::map<std::string, UserSessions>& users = {});

// A label value as the format writes it between double quotes: backslash, double quote and
// line feed escaped, and any byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string escapeLabelValue(std::string_view value);

}  // namespace corvane
