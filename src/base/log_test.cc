#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/error.h"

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

// The lines must reach file descriptor 2 whole, logged one by one or several at once: the
// bytes written there are read back through a pipe put in its place, and every line must be
// one of the expected ones, each exactly once, with its own prefix.
TEST(Log, LinesFromManyThreadsNeverInterleave) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  std::string written;
  // Drained while the threads write, so that no write waits on a full pipe.
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
      written.append(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_EQ(::dup2(pipeFds[1], 2), 2);
  ::close(pipeFds[1]);
  constexpr int kThreads = 4, kLines = 200;
  const std::string tail(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tail] {
      if (t % 2 == 0) {
        for (int i = 0; i < kLines; ++i) logf("thread={} line={} {}", t, i, tail);
        return;
      }
      // The other half logs in batches of five lines, each batch in one write.
      std::vector<std::string> batch;
      for (int i = 0; i < kLines; ++i) {
        batch.push_back(fmt::format("thread={} line={} {}", t, i, tail));
        if (batch.size() == 5) {
          logLines(batch);
          batch.clear();
        }
      }
      logLines(batch);
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(savedErr, 2);  // the pipe's last write end goes: the drain sees the end
  ::close(savedErr);
  drain.join();
  ::close(pipeFds[0]);

  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.insert(fmt::format("thread={} line={} {}", t, i, tail));
  }
  std::set<std::string> seen;
  int lines = 0;
  for (size_t start = 0, lf; (lf = written.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = written.substr(start, lf - start);
    ++lines;
    // "YYYY/MM/DD HH:MM:SS " and then the message, whole.
    ASSERT_GT(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[10], ' ') << line;
    EXPECT_EQ(line[19], ' ') << line;
    std::string message = line.substr(20);
    EXPECT_EQ(want.count(message), 1u) << "not a line that was logged: " << line;
    EXPECT_TRUE(seen.insert(message).second) << "logged twice: " << line;
  }
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(seen, want);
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
