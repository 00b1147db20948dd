/*
 * Provides the shared two-thread pool where blocking calls run.
 */
#include "io/blocking.h"

namespace corvane {

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace corvane
