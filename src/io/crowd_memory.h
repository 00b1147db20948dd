// What a crowd of connections leaves in the daemon's memory, and how it goes back. Thousands
// of clients waiting for a busy engine cost a few KiB each; when they leave, glibc keeps the
// freed chunks, and the resident size stays at the crowd's peak unless two things are done:
//
// - Asio's reactor keeps a record for every descriptor open at once, in a pool that it never
//   frees (a record may still be queued after its descriptor closed). Taken one by one during
//   a crowd, the records lie one between every two sessions' memory and keep every page of it
//   resident. So they are taken in batches instead, ahead of the count of connections: a batch
//   registers placeholder descriptors (/dev/null) and closes them at once, which leaves their
//   records side by side in the pool for the connections that follow.
// - When the count of connections falls to a quarter of its peak since the last trim (a peak
//   of at least kTrimFloor), malloc_trim(0) on the blocking pool hands the free pages back,
//   and so on at every further quarter while the crowd goes, down to kTrimTail: a handful of
//   trims per crowd, never one per session.
//
// Lives on the io thread (the Server holds one for the run); the trim itself runs on the
// blocking pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>

namespace corvane {

class CrowdMemory {
 public:
  // Records taken at once; the records taken stay at least half a batch ahead of the
  // connections.
  static constexpr std::int64_t kRecordBatch = 256;
  // No batches and no trims for fewer connections than these.
  static constexpr std::int64_t kRecordFloor = 64;
  static constexpr std::int64_t kTrimFloor = 256;
  // Once a crowd is being trimmed, its last few hundred sessions are worth trims of their
  // own, down to this many left.
  static constexpr std::int64_t kTrimTail = 16;

  // A connection has been accepted, and `open` are counted now: the reactor's records for the
  // next ones are taken if need be, with placeholders registered on `ex`'s reactor.
  void opened(std::int64_t open, const asio::any_io_executor& ex);
  // A connection has ended, and `open` are left: a trim when the count has fallen far enough.
  void closed(std::int64_t open);

  // For the tests: whether the next closed(open) trims, and the records taken so far.
  bool wouldTrim(std::int64_t open) const;
  std::int64_t records() const { return records_; }

 private:
  std::int64_t records_ = 0;  // taken in batches so far
  std::int64_t peak_ = 0;     // the most connections since the last trim
  bool falling_ = false;      // a crowd is going, and trimmed on its way
};

// Hands the memory glibc holds free back to the system (malloc_trim(0)), on the blocking pool.
// Nothing on a build whose allocator is not glibc's.
void trimFreedMemory();

}  // namespace corvane
