/*
 * Keeps a mutex-guarded vector of read-only /dev/null placeholders at a target size: refill tops
 * it up, and Lend empties it for the life of a guard, then refills on destruction. Also provides
 * the process-wide reserve, the shortage error acceptTcp returns, and a call that raises the soft
 * descriptor limit to the hard one.
 */
#include "io/fd_reserve.h"

#include <fcntl.h>

#include <cerrno>

namespace corvane {

void DescriptorReserve::setSize(std::size_t n) {
  std::lock_guard lock(mu_);
  size_ = n;
  // Shrinking drops the placeholders beyond n before the refill.
  if (held_.size() > n) held_.resize(n);
  refillLocked();
}

bool DescriptorReserve::refill() {
  std::lock_guard lock(mu_);
  return refillLocked();
}

bool DescriptorReserve::refillLocked() {
  while (held_.size() < size_) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Stops at the first failed open, keeping those already opened, so the reserve stays short
    // until a later refill.
    if (!fd) return false;
    held_.push_back(std::move(fd));
  }
  return true;
}

std::size_t DescriptorReserve::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::size_t DescriptorReserve::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

DescriptorReserve::Lend::Lend(DescriptorReserve& r) : r_(r) {
  std::lock_guard lock(r_.mu_);
  // Emptying the vector frees the placeholders' descriptor numbers, so the engine start reuses
  // them.
  r_.held_.clear();
}

// The result is ignored: a reserve left short is caught by the refill in acceptTcp.
DescriptorReserve::Lend::~Lend() { r_.refill(); }

DescriptorReserve& descriptorReserve() {
  static DescriptorReserve reserve;
  return reserve;
}

const Error& errReserveShort() {
  static const Error err = Error::wrap("descriptor reserve reached", Error::fromErrno(EMFILE));
  return err;
}

DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.err = Error::fromErrno(errno, "getrlimit");
    return out;
  }
  out.before = out.soft = lim.rlim_cur;
  out.hard = lim.rlim_max;
  // Already at the hard limit: nothing to raise, and err stays empty.
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.err = Error::fromErrno(errno, "setrlimit");
    return out;
  }
  out.soft = raised.rlim_cur;
  return out;
}

}  // namespace corvane
