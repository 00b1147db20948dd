// The metrics page: label values escaped as the text format wants, every family with its
// HELP and TYPE, the counters' values in their series, and the process figures.
#include "mgmt/metrics_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Each invalid byte gets its own U+FFFD: a cut three-byte sequence gives two, an overlong two-byte
// form gives two, and an encoded surrogate gives three. Tab and valid multi-byte text pass through
// unchanged.
TEST(MetricsText, LabelValuesAreEscapedAndMadeValidUtf8) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"lc0-big", "lc0-big"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"tab\tstays", "tab\tstays"},
      {"na\xc3\xafve \xe2\x82\xac \xf0\x9f\x90\xb4", "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x90\xb4"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  // The raw input is streamed on failure so that the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(escapeLabelValue(c.raw), c.want) << c.raw;
}

// The users' families are on the page only with a users file, one series per user.
TEST(MetricsText, UsersHaveTheirSessionsOnlyWithAUsersFile) {
  EngineMetrics a;
  const EngineSeries engines[] = {{"sf", &a}};
  // Here the users argument is the default empty map, so no user family may appear, not even its
  // HELP or TYPE line.
  const std::string without = renderMetrics(engines, MgmtRequests{}, ProcessStats{});
  EXPECT_EQ(without.find("corvane_user_"), std::string::npos);
  std::map<std::string, UserSessions> users;
  // The first value is expected in sessions_total and the second in sessions_active, as the lines
  // checked below show.
  users["alice"] = {3, 1};
  // A user with default sessions still gets a series in each family, holding zeros.
  users["bob"] = {};
  const std::string page = renderMetrics(engines, MgmtRequests{}, ProcessStats{}, users);
  for (const char* line : {"# TYPE corvane_user_sessions_total counter\n",
                           "corvane_user_sessions_total{user=\"alice\"} 3\n",
                           "corvane_user_sessions_total{user=\"bob\"} 0\n",
                           "# TYPE corvane_user_sessions_active gauge\n",
                           "corvane_user_sessions_active{user=\"alice\"} 1\n",
                           "corvane_user_sessions_active{user=\"bob\"} 0\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line;
  }
}

TEST(MetricsText, PageHoldsEveryFamilyWithTheCountersOfEachEngine) {
  EngineMetrics a;
  a.sessions = 7;
  a.sessionsActive = 2;
  a.clientsWaiting = 1;
  // The 0.5 s session falls in le="1", and both sessions fall in le="10" and +Inf, which gives sum
  // 2.5 and count 2.
  a.sessionDuration.observe(2s);
  a.sessionDuration.observe(500ms);
  // A zero wait lands in the smallest queue-wait bucket, le="0.01".
  a.queueWait.observe(0s);
  a.engineStarts = 3;
  // One idle exit and one signal exit; the page must still list every reason, with 0 for exit and
  // stopped.
  a.countExit(EngineExit::kIdle);
  a.countExit(EngineExit::kSignal);
  a.handshakeFailures = 4;
  a.authFailures = 5;
  a.linesToEngine = 11;
  a.linesToClient = 12;
  EngineMetrics b;
  // The second name holds double quotes, which checks that engine labels are escaped; its
  // untouched counters check that zero series are still written.
  const EngineSeries engines[] = {{"big", &a}, {"say \"hi\"", &b}};
  // Expected as the scan, query and other series, in that order.
  MgmtRequests mgmt{1, 2, 3};
  // The start time is expected with two decimals ("1765800000.50"), while the CPU time is expected
  // as written here.
  ProcessStats process{4096, 9, 1765800000.5, 0.25};
  const std::string page = renderMetrics(engines, mgmt, process);

  // Lines are matched as substrings, so their order on the page is not checked.
  const std::string want[] = {
      "# TYPE corvane_sessions_total counter\n",
      "corvane_sessions_total{engine=\"big\"} 7\n",
      "corvane_sessions_total{engine=\"say \\\"hi\\\"\"} 0\n",
      "corvane_sessions_active{engine=\"big\"} 2\n",
      "corvane_clients_waiting{engine=\"big\"} 1\n",
      "# TYPE corvane_session_duration_seconds histogram\n",
      "corvane_session_duration_seconds_bucket{engine=\"big\",le=\"0.1\"} 0\n",
      "corvane_session_duration_seconds_bucket{engine=\"big\",le=\"1\"} 1\n",
      "corvane_session_duration_seconds_bucket{engine=\"big\",le=\"10\"} 2\n",
      "corvane_session_duration_seconds_bucket{engine=\"big\",le=\"+Inf\"} 2\n",
      "corvane_session_duration_seconds_sum{engine=\"big\"} 2.5\n",
      "corvane_session_duration_seconds_count{engine=\"big\"} 2\n",
      "corvane_queue_wait_seconds_bucket{engine=\"big\",le=\"0.01\"} 1\n",
      "corvane_queue_wait_seconds_count{engine=\"say \\\"hi\\\"\"} 0\n",
      "corvane_engine_starts_total{engine=\"big\"} 3\n",
      "corvane_engine_exits_total{engine=\"big\",reason=\"exit\"} 0\n",
      "corvane_engine_exits_total{engine=\"big\",reason=\"signal\"} 1\n",
      "corvane_engine_exits_total{engine=\"big\",reason=\"stopped\"} 0\n",
      "corvane_engine_exits_total{engine=\"big\",reason=\"idle\"} 1\n",
      "corvane_engine_up{engine=\"big\"} 1\n",
      "corvane_engine_up{engine=\"say \\\"hi\\\"\"} 0\n",
      "corvane_handshake_failures_total{engine=\"big\"} 4\n",
      "corvane_auth_failures_total{engine=\"big\"} 5\n",
      "corvane_lines_total{engine=\"big\",direction=\"to_engine\"} 11\n",
      "corvane_lines_total{engine=\"big\",direction=\"to_client\"} 12\n",
      "corvane_management_requests_total{command=\"scan\"} 1\n",
      "corvane_management_requests_total{command=\"query\"} 2\n",
      "corvane_management_requests_total{command=\"other\"} 3\n",
      "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 4096\n",
      "process_open_fds 9\n",
      "process_start_time_seconds 1765800000.50\n",
      "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 0.25\n",
  };
  for (const std::string& w : want) EXPECT_NE(page.find(w), std::string::npos) << w;
  // Every family is introduced once, with its help.
  for (const char* family :
       {"corvane_sessions_total", "corvane_sessions_active", "corvane_clients_waiting",
        "corvane_session_duration_seconds", "corvane_queue_wait_seconds",
        "corvane_engine_starts_total", "corvane_engine_exits_total", "corvane_engine_up",
        "corvane_handshake_failures_total", "corvane_auth_failures_total", "corvane_lines_total",
        "corvane_management_requests_total", "process_resident_memory_bytes", "process_open_fds",
        "process_start_time_seconds", "process_cpu_seconds_total"}) {
    // The trailing space makes the name end there, so a longer family name that begins with it
    // does not match.
    const std::string type = fmt::format("# TYPE {} ", family);
    const std::string help = fmt::format("# HELP {} ", family);
    // Equal first and last positions mean at most one TYPE line; the next check makes it exactly
    // one.
    EXPECT_EQ(page.find(type), page.rfind(type)) << family;
    EXPECT_NE(page.find(type), std::string::npos) << family;
    // A missing HELP line gives npos, which is larger than any position, so this also fails when
    // the help is absent.
    EXPECT_LT(page.find(help), page.find(type)) << family;
  }
  // The last line of the page ends with a line feed.
  EXPECT_EQ(page.back(), '\n');
}

TEST(MetricsText, FiguresThatCannotBeReadAreLeftOut) {
  EngineMetrics m;
  const EngineSeries engines[] = {{"e", &m}};
  const std::string page = renderMetrics(engines, {}, ProcessStats{});
  // With no figure read, no process family appears at all, series or HELP and TYPE lines.
  EXPECT_EQ(page.find("process_"), std::string::npos);
}

TEST(MetricsText, ProcessFiguresAreThoseOfThisProcess) {
  ProcessStats p = readProcessStats();
  ASSERT_TRUE(p.residentBytes && p.openFds && p.startTimeSeconds && p.cpuSeconds);
  // A running test binary is expected to hold more than 1 MiB resident.
  EXPECT_GT(*p.residentBytes, 1u << 20);
  // Three more descriptors are three more open descriptors.
  int fds[3];
  // The descriptors are still open when the second figures are read and are closed only after
  // that.
  for (int& fd : fds) fd = ::dup(0);
  ProcessStats more = readProcessStats();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(*more.openFds, *p.openFds + 3);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack for a start time just ahead of now; a start more than a day ago would mean
  // a wrong figure.
  EXPECT_LE(*p.startTimeSeconds, now + 1);
  EXPECT_GT(*p.startTimeSeconds, now - 24 * 3600);
  EXPECT_GE(*p.cpuSeconds, 0.0);
}

}  // namespace
}  // namespace corvane
