#include "io/crowd_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <vector>

#include "io/blocking.h"
#include "io/unique_fd.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

namespace {

// Registers up to `count` placeholders with the reactor of `ex` and closes them again: their
// records go to the reactor's pool side by side. The number taken, fewer when descriptors
// run out (none is kept).
std::int64_t takeRecords(std::int64_t count, const asio::any_io_executor& ex) {
  std::vector<asio::posix::stream_descriptor> held;
  held.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    asio::posix::stream_descriptor d(ex);
    std::error_code ec;
    // /dev/null cannot be watched by epoll; the reactor keeps a record for it all the same.
    d.assign(fd.get(), ec);
    if (ec) break;
    fd.release();
    held.push_back(std::move(d));
  }
  return static_cast<std::int64_t>(held.size());
}

}  // namespace

void CrowdMemory::opened(std::int64_t open, const asio::any_io_executor& ex) {
  if (open > peak_) peak_ = open;
  if (open < kRecordFloor) return;
  while (records_ < open + kRecordBatch / 2) {
    const std::int64_t got = takeRecords(kRecordBatch, ex);
    records_ += got;
    if (got < kRecordBatch) return;  // descriptors are short: the next accept tries again
  }
}

bool CrowdMemory::wouldTrim(std::int64_t open) const {
  if (open > peak_ / 4) return false;
  return peak_ >= kTrimFloor || (falling_ && peak_ >= kTrimTail);
}

void CrowdMemory::closed(std::int64_t open) {
  if (!wouldTrim(open)) return;
  peak_ = open;
  falling_ = open >= kTrimTail;
  trimFreedMemory();
}

// Under AddressSanitizer the heap is the sanitizer's own: glibc's arenas are never set up, and
// trimming them reads what is not there.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_OWN_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_OWN_HEAP 0
#endif
#endif
#ifndef CORVANE_OWN_HEAP
#define CORVANE_OWN_HEAP 1
#endif

void trimFreedMemory() {
#if defined(__GLIBC__) && CORVANE_OWN_HEAP
  asio::post(blockingPool(), [] { ::malloc_trim(0); });
#endif
}

}  // namespace corvane
