// The descriptor reserve: a few descriptors held back from the accept loops, so that starting
// an engine (three pipes and a pidfd: seven descriptors at the peak of a start, four kept)
// never finds the descriptor table full, however many clients wait or idle. The reserve
// holds placeholders (/dev/null, opened read-only and close-on-exec); acceptTcp takes a
// connection only while the reserve is full, and an engine start lends itself the
// placeholders' places (Lend) for the moment of the start. A reserve that a start or a
// shortage has left short is refilled before the next accept, so accepting pauses until
// clients leave and give descriptors back.
//
// One for the process, as the descriptor table is. Used from the io thread; a mutex
// guards it because tests also start engines from their own threads.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "io/unique_fd.h"

namespace corvane {

class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // How many placeholders to hold (0, the start: no reserve); fills the reserve at once
  // (start-up runs before any client) and lets go of placeholders beyond the new size.
  void setSize(std::size_t n);

  // Opens placeholders until the reserve is full: whether it is. Costs nothing when it is
  // full already.
  bool refill();

  std::size_t held() const;
  std::size_t size() const;

  // Closes every placeholder for the life of the guard, so that the descriptors its owner
  // opens meanwhile take their places, and refills (as far as it can) on the way out.
  class Lend {
   public:
    explicit Lend(DescriptorReserve& r);
    ~Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

   private:
    DescriptorReserve& r_;
  };

 private:
  bool refillLocked();

  mutable std::mutex mu_;
  std::size_t size_ = 0;
  std::vector<UniqueFd> held_;
};

// The process's reserve.
DescriptorReserve& descriptorReserve();

// The error acceptTcp returns, without accepting, while the reserve is short: its errno is
// EMFILE, so that the accept loops pause as they do when accept4 fails for want of
// descriptors.
const Error& errReserveShort();

// The limit on open descriptors before and after raiseDescriptorLimit.
struct DescriptorLimit {
  rlim_t before = 0;  // the soft limit the process was started with
  rlim_t soft = 0;    // the soft limit now
  rlim_t hard = 0;
  Error err;  // why it could not be raised (the limits are then as they were)
};

// Raises the soft limit on open descriptors to the hard limit: a daemon started with the
// usual soft limit of 1024 would otherwise refuse clients long before the system would.
DescriptorLimit raiseDescriptorLimit();

}  // namespace corvane
