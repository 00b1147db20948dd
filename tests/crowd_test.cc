// A crowd of clients waiting for one busy engine, on the real executable: what each costs in
// the daemon's resident memory, and that the memory goes back once the crowd has left. The
// crowd is 2500 clients, or CORVANE_CROWD_CLIENTS (10000 for the figures in
// docs/ARCHITECTURE.md).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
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
using Clock = std::chrono::steady_clock;

// Under AddressSanitizer the crowd comes and goes all the same, unmeasured.
#if defined(CORVANE_TESTING_ASAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The test holds the crowd's sockets too: its soft descriptor limit goes to the hard one for
// the life of the guard.
class HardLimit {
 public:
  HardLimit() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = old_.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~HardLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  HardLimit(const HardLimit&) = delete;
  HardLimit& operator=(const HardLimit&) = delete;
  rlim_t soft() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit old_{};
};

// Every waiting client costs at most 6 KiB, half of them having sent a line while they wait;
// ten seconds after the last has left, the daemon is within 8 MiB of its size before they
// came; and the client on the engine notices nothing.
TEST(Crowd, WaitingClientsCostLittleAndTheirMemoryGoesBackWhenTheyLeave) {
  constexpr long kPerClientBound = 6 * 1024;
  constexpr long kAfterBoundKiB = 8 * 1024;
  const char* env = std::getenv("CORVANE_CROWD_CLIENTS");
  const int crowd = env ? std::max(1, std::atoi(env)) : 2500;
  HardLimit limit;
  if (limit.soft() != RLIM_INFINITY && limit.soft() < static_cast<rlim_t>(crowd) + 64) {
    GTEST_SKIP() << "the descriptor limit, " << limit.soft() << ", is below the crowd";
  }
  TempDir dir;
  const unsigned short port = freePort();
  dir.write("profiles.conf", fmt::format("busy {} {} plain\n", port, fakeEngine()));
  Daemon daemon(
      {"-profiles", dir.file("profiles.conf"), "-mgmt-listen", "", "-engine-idle-timeout", "0"});
  ASSERT_TRUE(daemon.waitForLog("uci listener active")) << daemon.log();
  Client holder(port);
  holder.send("isready\n");
  ASSERT_TRUE(holder.readUntil("readyok"));
  const long rest = daemon.usage().rssKiB;

  std::vector<std::unique_ptr<Client>> waiting;
  waiting.reserve(static_cast<std::size_t>(crowd));
  for (int i = 0; i < crowd; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waiting.back()->connected()) << i;
    if (i % 2) waiting.back()->send("isready\n");
  }
  ASSERT_TRUE(daemon.waitForLog("connection start", crowd + 1, 60s)) << daemon.log();
  const long with = daemon.usage().rssKiB;
  const long perClient = (with - rest) * 1024 / crowd;

  waiting.clear();
  ASSERT_TRUE(daemon.waitForLog("connection end", crowd, 60s)) << daemon.log();
  const auto left = Clock::now();
  long after = daemon.usage().rssKiB;
  while (!kSanitized && after > rest + kAfterBoundKiB && Clock::now() - left < 10s) {
    std::this_thread::sleep_for(100ms);  // the trim runs on the daemon's blocking pool
    after = daemon.usage().rssKiB;
  }
  std::cout << crowd << " waiting clients: at rest " << rest << " KiB, with them " << with
            << " KiB (" << perClient << " bytes each), after they left " << after << " KiB\n";
  if (env) {
    // On demand, the figure at the ten seconds too.
    std::this_thread::sleep_until(left + 10s);
    after = daemon.usage().rssKiB;
    std::cout << "10 s after they left: " << after << " KiB\n";
  }
  if (kSanitized) {
    // The crowd still comes and goes; only its figures mean nothing here.
    std::cout << "not checked: AddressSanitizer keeps freed blocks in quarantine and maps "
                 "shadow memory, so the resident size does not show what the daemon holds\n";
  } else {
    EXPECT_LE(perClient, kPerClientBound);
    EXPECT_LE(after, rest + kAfterBoundKiB);
  }
  // The holder was never disturbed.
  holder.send("isready\n");
  EXPECT_TRUE(holder.readUntil("readyok"));
}

}  // namespace
}  // namespace corvane
