// The test seam: the one way tests reach into the daemon's classes for what the daemon itself
// never does (injecting faults, tearing down a stopped io_context). The classes name it as a
// friend; only tests define it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "engine/runtime.h"
#include "io/async.h"

namespace corvane {

struct TestSeam {
  // Forgets the waiters of `mu` without waking them, for tearing down a stopped io_context.
  static void abandonWaiters(AsyncMutex& mu) { mu.abandonWaiters(); }
  // Makes `rt` call `fault` with "start" before a new process is taken into its record and
  // with "handshake" at each ready handshake; `fault` injects a fault by throwing.
  static void injectFaults(EngineRuntime& rt, std::function<void(std::string_view)> fault) {
    rt.testFault_ = std::move(fault);
  }
};

}  // namespace corvane
