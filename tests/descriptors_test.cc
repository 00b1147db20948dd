// The daemon and its descriptors, on the real binary: started with a low soft limit it raises
// it to the hard one and takes hundreds of waiting clients; with every descriptor but its
// reserve in use it stops accepting, rather than take the last ones, and an engine still
// starts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <thread>
#include <vector>

#include "testing/daemon.h"
#include "testing/harness.h"
#include "testing/sanitizer.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// The test's own soft descriptor limit, set for the life of the guard: a daemon started
// meanwhile inherits it.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit lim = old_;
    lim.rlim_cur = std::min(soft, old_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  rlimit old_{};
};

// A daemon serving the fake engine twice, as "a" and "b", on free ports of 127.0.0.1, with
// `extra` options.
struct TwoEngines {
  TempDir dir;
  unsigned short a = freePort();
  unsigned short b = freePort();
  std::unique_ptr<Daemon> start(std::vector<std::string> extra = {}) const {
    dir.write("profiles.conf",
              fmt::format("a {} {} plain\nb {} {} plain\n", a, fakeEngine(), b, fakeEngine()));
    std::vector<std::string> args = {"-profiles", dir.file("profiles.conf"), "-listen",
                                     "127.0.0.1:5555", "-mgmt-listen", "", "-engine-idle-timeout",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Daemon>(args);
  }
};

// The daemon's open descriptors once they settle at `want` (a closed connection's descriptor
// goes a moment after its end is logged, and descriptors have no event to wait on), or what
// they were after ten seconds.
int fdsSettledAt(const Daemon& daemon, int want) {
  int fds = daemon.usage().fds;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       fds != want && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    fds = daemon.usage().fds;
  }
  return fds;
}

TEST(Descriptors, StartedWithSoftLimit256ItTakesSevenHundredWaitingClients) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) {
    GTEST_SKIP() << "the hard descriptor limit, " << own.rlim_max << ", is below 2048";
  }
  TwoEngines engines;
  std::unique_ptr<Daemon> daemon;
  {
    SoftLimit low(256);
    daemon = engines.start();
  }
  SoftLimit high(own.rlim_max);  // the test holds the 700 clients too
  ASSERT_TRUE(daemon->waitForLog("uci listener active engine=b")) << daemon->log();
  EXPECT_TRUE(daemon->waitForLog(fmt::format("descriptor limit soft={} hard={} (raised from 256)",
                                             own.rlim_max, own.rlim_max)))
      << daemon->log();
  // Both engines run before the count: their pipes are no part of what must come back.
  for (unsigned short port : {engines.a, engines.b}) {
    Client c(port);
    c.send("isready\n");
    ASSERT_TRUE(c.readUntil("readyok")) << port;
  }
  ASSERT_TRUE(daemon->waitForLog("connection end", 2)) << daemon->log();
  std::this_thread::sleep_for(100ms);  // the last close follows its log line at once
  const int before = daemon->usage().fds;

  auto holder = std::make_unique<Client>(engines.a);
  holder->send("isready\n");
  ASSERT_TRUE(holder->readUntil("readyok"));
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 700; ++i) {
    waiting.push_back(std::make_unique<Client>(engines.a));
    ASSERT_TRUE(waiting.back()->connected()) << i;
  }
  ASSERT_TRUE(daemon->waitForLog("connection start engine=a", 702, 60s)) << daemon->log();
  EXPECT_GE(daemon->usage().fds, before + 701);
  {
    Client other(engines.b);
    other.send("isready\n");
    EXPECT_TRUE(other.readUntil("readyok", 10s)) << daemon->log();
  }
  EXPECT_EQ(daemon->countLog("accept error"), 0) << daemon->log();

  holder.reset();
  waiting.clear();
  ASSERT_TRUE(daemon->waitForLog("connection end", 2 + 1 + 700 + 1, 60s)) << daemon->log();
  EXPECT_EQ(fdsSettledAt(*daemon, before), before);
  EXPECT_TRUE(daemon->running());
}

TEST(Descriptors, TheReserveStartsAnEngineWhenClientsHoldEveryOtherDescriptor) {
#if defined(CORVANE_TESTING_ASAN)
  GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors";
#endif
  TwoEngines engines;
  const std::string token = engines.dir.write("token", "t0k\n", 0600);
  auto daemon = engines.start({"-token-file", token});
  ASSERT_TRUE(daemon->waitForLog("uci listener active engine=b")) << daemon->log();
  Client holder(engines.a);
  holder.send("AUTH t0k\nisready\n");
  ASSERT_TRUE(holder.readUntil("readyok"));
  // Admitted while descriptors are plenty; engine b starts only once it authenticates.
  Client late(engines.b);
  ASSERT_TRUE(daemon->waitForLog("connection start engine=b")) << daemon->log();

  // Every descriptor the daemon may still open goes to clients of engine a that wait in line.
  rlimit old{};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeFd(daemon->pid()) + 40);
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<Client>(engines.a));
    crowd.back()->send("AUTH t0k\n");
  }
  EXPECT_TRUE(daemon->waitForLog("accept error engine=a")) << daemon->log();
  EXPECT_TRUE(daemon->waitForLog("too many open files")) << daemon->log();

  // Starting engine b takes seven descriptors at once: the reserve's.
  late.send("AUTH t0k\nisready\n");
  EXPECT_TRUE(late.readUntil("readyok", 10s)) << daemon->log();
  EXPECT_EQ(daemon->countLog("failed to start engine"), 0) << daemon->log();
  // A shortage that lasts is logged when it begins, not at every retry.
  EXPECT_EQ(daemon->countLog("accept error engine=a"), 1) << daemon->log();

  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  crowd.clear();
  EXPECT_TRUE(daemon->waitForLog("accepting again engine=a")) << daemon->log();
  EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace corvane
