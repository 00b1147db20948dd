// The io thread: the one thread that runs the io_context, and so every socket, pipe, timer
// and task of the daemon. State that only tasks touch (the session registry, the engine
// runtimes) has this thread as its one owner and takes no lock; its types say so and check it
// in debug builds with assertOnIoThread().
#pragma once

#include <atomic>
#include <cassert>

namespace corvane {

namespace detail {
inline std::atomic<int> ioThreadsRunning{0};
inline thread_local bool onIoThread = false;
}  // namespace detail

// Marks the calling thread as an io thread for the life of the object: made around the
// io_context's run() by whoever runs it.
class IoThreadScope {
 public:
  IoThreadScope() {
    detail::onIoThread = true;
    detail::ioThreadsRunning.fetch_add(1);
  }
  ~IoThreadScope() {
    detail::ioThreadsRunning.fetch_sub(1);
    detail::onIoThread = false;
  }
  IoThreadScope(const IoThreadScope&) = delete;
  IoThreadScope& operator=(const IoThreadScope&) = delete;
};

// In debug builds: fails unless the caller is the io thread, or no io thread runs at all (at
// start-up, before the io_context runs, and after it has stopped, one thread owns everything).
inline void assertOnIoThread() {
  assert(detail::onIoThread || detail::ioThreadsRunning.load() == 0);
}

}  // namespace corvane
