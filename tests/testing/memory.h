// Memory figures of the test process itself, for tests that must show a bound. Heap in use
// counts live allocations only: under AddressSanitizer it leaves out the quarantine of freed
// blocks, and in other builds the allocator's cached free memory, so that it grows only with
// what the code under test holds.
#pragma once

#include <cstddef>

#include "testing/sanitizer.h"

#if defined(CORVANE_TESTING_ASAN)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace corvane::testing {

inline std::size_t heapInUse() {
#if defined(CORVANE_TESTING_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();  // all arenas
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace corvane::testing
