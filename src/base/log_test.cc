#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

#include "base/error.h"
#include "testing/harness.h"

namespace corvane {
namespace {

TEST(Log, LineHasTheLocalDateAndTimeAndExactlyOneLineFeed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"engine started", "2026/12/15 04:05:06 engine started\n"},
      {"already ended\n", "2026/12/15 04:05:06 already ended\n"},
      {"", "2026/12/15 04:05:06 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(c.message, 1797307506), c.want) << c.message;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  testing::LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("thread={} line={} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("thread=", 0), 0u) << l;
    EXPECT_EQ(l.size(), l.find(' ', 9) + 1 + l.substr(l.find(' ', 9) + 1).size());
    EXPECT_EQ(l.substr(l.size() - 100), std::string(100, 'x')) << l;
  }
}

TEST(Log, FatalWritesItsLineAndExitsWithStatusOne) {
  EXPECT_EXIT(fatalf("engine config failed: {}", "bad"), ::testing::ExitedWithCode(1),
              "engine config failed: bad");
}

TEST(Error, IdentitySurvivesWrappingAndMessagesJoinWithAColon) {
  Error stat = Error::fromErrno(ENOENT, "stat", "/srv/w.pb");
  EXPECT_EQ(stat.message(), "stat /srv/w.pb: no such file or directory");
  Error wrapped = Error::wrap("weights not found at /srv/w.pb", stat);
  EXPECT_EQ(wrapped.message(), "weights not found at /srv/w.pb: stat /srv/w.pb: no such file or directory");
  EXPECT_TRUE(wrapped.is(stat));
  EXPECT_EQ(wrapped.errnum(), ENOENT);
  EXPECT_FALSE(wrapped.is(errEOF()));
  Error eof = Error::wrap("read tcp", Error::wrap("inner", errEOF()));
  EXPECT_TRUE(eof.is(errEOF()));
  EXPECT_FALSE(eof.is(errClosedConn()));
  // Identity, not message equality.
  EXPECT_FALSE(Error::make("EOF").is(errEOF()));
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error::fromErrno(EADDRINUSE, "bind").message(), "bind: address already in use");
}

}  // namespace
}  // namespace corvane
