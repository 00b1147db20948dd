/*
 * Renders the metrics page in the Prometheus text format and gathers the process figures it shows.
 * renderMetrics escapes each engine's name into a label once. It then writes the engine families,
 * the management request counters, the per-user families and the process families, in that order,
 * into a Page that accumulates the text. readProcessStats stands apart because it reads /proc
 * files and lists /proc/self/fd; any figure it cannot read stays empty, and its family is then
 * left off the page. Label values pass through escapeLabelValue, which also replaces bytes that
 * are not valid UTF-8.
 */
#include "mgmt/metrics_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "io/unique_fd.h"

namespace corvane {

namespace {

// A /proc file whole (they are small), or nothing when it cannot be read.
std::optional<std::string> readProcFile(const char* path) {
  // O_CLOEXEC keeps the descriptor out of any program the process execs while the file is open.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A failed read of any kind makes the whole file unreadable rather than returning part of it.
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // More than 1 MiB of content is treated as unreadable.
    if (out.size() > (1u << 20)) return std::nullopt;
  }
}

// The whole number that starts `text` at `pos`, moving `pos` past it and the spaces after it.
std::optional<std::uint64_t> takeNumber(std::string_view text, std::size_t& pos) {
  // For "1234 567" at 0 it returns 1234 and leaves pos at 5, the start of the next number. With no
  // digit at pos it returns nothing and leaves pos where it was. Only spaces are skipped, so a
  // newline after the number stays in place.
  std::size_t start = pos;
  std::uint64_t v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return v;
}

std::optional<std::uint64_t> residentBytes() {
  std::optional<std::string> statm = readProcFile("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::size_t pos = 0;
  if (!takeNumber(*statm, pos)) return std::nullopt;  // the total size comes first
  std::optional<std::uint64_t> pages = takeNumber(*statm, pos);
  if (!pages) return std::nullopt;
  // statm counts pages: a resident count of 2500 with 4096-byte pages gives 10240000 bytes.
  return *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<std::uint64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    // This skips the "." and ".." entries; every other name in the listing is a descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With descriptors 0, 1, 2 and the listing's own 3, four names are counted and 3 is returned.
  return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

// The process's start: its start in clock ticks after the boot (/proc/self/stat, field 22)
// plus the boot time (/proc/stat, "btime").
std::optional<double> startTimeSeconds() {
  std::optional<std::string> stat = readProcFile("/proc/self/stat");
  std::optional<std::string> sys = readProcFile("/proc/stat");
  if (!stat || !sys) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields after it are plain. The
  // state is field 3, so the start time is the 20th field after the name.
  std::size_t pos = stat->rfind(')');
  if (pos == std::string::npos) return std::nullopt;
  // Past ") ", pos is at field 3. Each find below moves one field on, 19 times for fields 3 to 21,
  // which leaves pos at field 22.
  pos += 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat->find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  std::optional<std::uint64_t> ticks = takeNumber(*stat, pos);
  // The leading newline makes the match start a line, and the 7 bytes skipped are that newline and
  // "btime ".
  std::size_t bt = sys->find("\nbtime ");
  if (!ticks || bt == std::string::npos) return std::nullopt;
  bt += 7;
  std::optional<std::uint64_t> boot = takeNumber(*sys, bt);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  // The result is boot seconds plus ticks over the tick rate: a boot at 1000000, 500 ticks and 100
  // ticks a second give 1000005.0 seconds since the epoch.
  return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(hz);
}

std::optional<double> cpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // The result is user plus system time: 1 s 500000 µs and 0 s 250000 µs give 1.75.
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes from 0x80 to 0xbf are continuation bytes and start no sequence, so they give length
  // 0.
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  // A sequence cut short by the end of `s` is invalid, and a lead byte above 0xf4 could only
  // encode a code point past U+10FFFF.
  if (len == 0 || len > s.size() || c > 0xf4) return 0;
  // 0x7f >> len keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
  // for four. For 0xc2 0xa2, cp starts at 2 and then becomes (2 << 6) | 0x22 = 0xa2.
  std::uint32_t cp = c & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // This is the least code point each length may carry. The bytes 0xc0 0x80 decode to 0, below
  // 0x80, and are refused as overlong, while 0xa2 from two bytes passes.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Writes the families of the page.
class Page {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    // HELP comes before TYPE, and the family's samples must follow before the next family begins.
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // One sample; `labels` is the label list already written ("engine=\"x\"") or empty.
  template <typename V>
  void sample(std::string_view name, std::string_view labels, V value) {
    if (labels.empty()) {
      out_ += fmt::format("{} {}\n", name, value);
    } else {
      // The doubled braces are fmt's escape for a literal brace, giving name{labels} value.
      out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

struct Labelled {
  // The labels are escaped once per engine and reused by every family, and m points at the
  // engine's metrics without owning them.
  std::string labels;  // engine="NAME"
  const EngineMetrics* m;
};

template <typename F>
void perEngine(Page& page, const std::vector<Labelled>& engines, std::string_view name,
               std::string_view type, std::string_view help, F value) {
  page.family(name, type, help);
  // There is one sample per engine, in the order of the list, each computed by `value` from that
  // engine's metrics.
  for (const Labelled& e : engines) page.sample(name, e.labels, value(*e.m));
}

void histogram(Page& page, const std::vector<Labelled>& engines, std::string_view name,
               std::string_view help, Histogram EngineMetrics::*field) {
  page.family(name, "histogram", help);
  const std::string bucket = fmt::format("{}_bucket", name);
  for (const Labelled& e : engines) {
    const Histogram& h = e.m->*field;
    // The loop runs one past the last bound to write the +Inf bucket. Bounds 0.1 and 1 give
    // buckets le="0.1", le="1" and le="+Inf", each with cumulative(i), followed by _sum and
    // _count.
    for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
      std::string le = i < h.bounds().size() ? fmt::format("{}", h.bounds()[i]) : "+Inf";
      page.sample(bucket, fmt::format("{},le=\"{}\"", e.labels, le), h.cumulative(i));
    }
    page.sample(fmt::format("{}_sum", name), e.labels, h.sumSeconds());
    page.sample(fmt::format("{}_count", name), e.labels, h.count());
  }
}

void engineFamilies(Page& page, const std::vector<Labelled>& engines) {
  perEngine(page, engines, "corvane_sessions_total", "counter",
            "Connections accepted on the engine's port.",
            [](const EngineMetrics& m) { return m.sessions; });
  perEngine(page, engines, "corvane_sessions_active", "gauge",
            "Connections to the engine's port open now, waiting ones included.",
            [](const EngineMetrics& m) { return m.sessionsActive; });
  perEngine(page, engines, "corvane_clients_waiting", "gauge",
            "Clients in line for the engine while another session holds it.",
            [](const EngineMetrics& m) { return m.clientsWaiting; });
  histogram(page, engines, "corvane_session_duration_seconds",
            "Time from the accept to the close of each connection.",
            &EngineMetrics::sessionDuration);
  histogram(page, engines, "corvane_queue_wait_seconds",
            "Time each session waited for the engine before it got it.", &EngineMetrics::queueWait);
  perEngine(page, engines, "corvane_engine_starts_total", "counter", "Engine processes started.",
            [](const EngineMetrics& m) { return m.engineStarts; });
  page.family("corvane_engine_exits_total", "counter",
              "Engine processes ended: on their own (exit, signal) or stopped by the bridge "
              "(stopped after a failed handshake, idle).");
  static constexpr std::pair<EngineExit, std::string_view> kReasons[] = {
      {EngineExit::kExit, "exit"},
      {EngineExit::kSignal, "signal"},
      {EngineExit::kStopped, "stopped"},
      {EngineExit::kIdle, "idle"}};
  for (const Labelled& e : engines) {
    // Every engine gets all four reasons, zeros included, so each series exists from the first
    // scrape.
    for (auto [why, label] : kReasons) {
      page.sample("corvane_engine_exits_total", fmt::format("{},reason=\"{}\"", e.labels, label),
                  e.m->exits(why));
    }
  }
  perEngine(page, engines, "corvane_engine_up", "gauge",
            "1 while an engine process runs, 0 otherwise.",
            [](const EngineMetrics& m) { return m.up(); });
  perEngine(page, engines, "corvane_handshake_failures_total", "counter",
            "Ready handshakes failed by an engine that is still running (it is stopped then).",
            [](const EngineMetrics& m) { return m.handshakeFailures; });
  perEngine(page, engines, "corvane_auth_failures_total", "counter",
            "Connections refused at the AUTH line.",
            [](const EngineMetrics& m) { return m.authFailures; });
  page.family("corvane_session_ends_total", "counter",
              "Sessions ended, by how they ended (the end= of their \"connection end\" line).");
  for (const Labelled& e : engines) {
    // Kinds run from 1 up to kSessionEndKinds - 1, so kind 0 is not written.
    for (std::size_t i = 1; i < kSessionEndKinds; ++i) {
      const auto end = static_cast<SessionEnd>(i);
      page.sample("corvane_session_ends_total",
                  fmt::format("{},end=\"{}\"", e.labels, sessionEndName(end)),
                  e.m->sessionEnds[i]);
    }
  }
  page.family("corvane_lines_total", "counter", "Lines relayed between clients and the engine.");
  for (const Labelled& e : engines) {
    // Each engine gets two samples of the one family, told apart by the added direction label.
    page.sample("corvane_lines_total", e.labels + ",direction=\"to_engine\"", e.m->linesToEngine);
    page.sample("corvane_lines_total", e.labels + ",direction=\"to_client\"", e.m->linesToClient);
  }
}

void userFamilies(Page& page, const std::map<std::string, UserSessions>& users) {
  // With no users, neither user family is written, not even its HELP and TYPE lines.
  if (users.empty()) return;
  std::vector<std::pair<std::string, const UserSessions*>> labelled;
  // The map's key order sets the sample order, and each name is escaped once for both families.
  for (const auto& [name, counts] : users) {
    labelled.emplace_back(fmt::format("user=\"{}\"", escapeLabelValue(name)), &counts);
  }
  page.family("corvane_user_sessions_total", "counter",
              "Sessions admitted with the user's token (users file).");
  for (const auto& [labels, counts] : labelled) {
    page.sample("corvane_user_sessions_total", labels, counts->sessions);
  }
  page.family("corvane_user_sessions_active", "gauge",
              "Sessions of the user open now, waiting ones included.");
  for (const auto& [labels, counts] : labelled) {
    page.sample("corvane_user_sessions_active", labels, counts->active);
  }
}

void processFamilies(Page& page, const ProcessStats& p) {
  // A figure that could not be read leaves out its whole family, not just its sample.
  if (p.residentBytes) {
    page.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    page.sample("process_resident_memory_bytes", "", *p.residentBytes);
  }
  if (p.openFds) {
    page.family("process_open_fds", "gauge", "Number of open file descriptors.");
    page.sample("process_open_fds", "", *p.openFds);
  }
  if (p.startTimeSeconds) {
    page.family("process_start_time_seconds", "gauge",
                "Start time of the process since unix epoch in seconds.");
    // The start time is written as text with two decimals.
    page.sample("process_start_time_seconds", "", fmt::format("{:.2f}", *p.startTimeSeconds));
  }
  if (p.cpuSeconds) {
    page.family("process_cpu_seconds_total", "counter",
                "Total user and system CPU time spent in seconds.");
    page.sample("process_cpu_seconds_total", "", *p.cpuSeconds);
  }
}

}  // namespace

ProcessStats readProcessStats() {
  // Each figure is read on its own, so one unreadable file empties only its own figure. The reads
  // block, which is why the metrics endpoint runs this on its blocking pool.
  return ProcessStats{residentBytes(), openFds(), startTimeSeconds(), cpuSeconds()};
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    std::size_t len = utf8SequenceLength(value);
    // An invalid byte becomes one replacement character and only that byte is dropped. So 0xff
    // followed by "a" gives the replacement character and then "a".
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      value.remove_prefix(1);
      continue;
    }
    char c = value[0];
    // Backslash, double quote and newline are the three escapes the Prometheus label syntax needs,
    // and a valid multi-byte sequence is copied whole.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(value.substr(0, len));
    }
    value.remove_prefix(len);
  }
  return out;
}

std::string renderMetrics(std::span<const EngineSeries> engines, const MgmtRequests& mgmt,
                          const ProcessStats& process,
                          const std::map<std::string, UserSessions>& users) {
  // The engine labels are built once here and shared by every engine family.
  std::vector<Labelled> labelled;
  labelled.reserve(engines.size());
  for (const EngineSeries& e : engines) {
    labelled.push_back({fmt::format("engine=\"{}\"", escapeLabelValue(e.name)), e.metrics});
  }
  Page page;
  engineFamilies(page, labelled);
  // The management counters form one family of three samples with fixed labels.
  page.family("corvane_management_requests_total", "counter",
              "Commands read on the management port.");
  page.sample("corvane_management_requests_total", "command=\"scan\"", mgmt.scan);
  page.sample("corvane_management_requests_total", "command=\"query\"", mgmt.query);
  page.sample("corvane_management_requests_total", "command=\"other\"", mgmt.other);
  // The user and process families come last, and either may add nothing to the page.
  userFamilies(page, users);
  processFamilies(page, process);
  return page.take();
}

}  // namespace corvane
