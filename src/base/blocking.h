// Blocking work off the io thread. blockingPool() is one small process-wide thread pool (two
// threads) for calls that may block: directory walks, stat of paths on slow disks. runBlocking
// runs a callable there and resumes the awaiting coroutine on its own executor, so the caller
// never leaves its io thread and nothing blocks it. The pool lives until the process ends.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace corvane {

asio::thread_pool& blockingPool();

// Runs `f` on the blocking pool and returns its result to the awaiting coroutine, which
// resumes on its own executor. `f` is moved to the pool, so it must own everything it uses
// (copy the inputs in; never capture the caller's locals by reference). The result type
// must be default-constructible and movable. Cancelling the awaiting coroutine does not stop
// `f`; its result is then dropped.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> runBlocking(F f) {
  using R = std::invoke_result_t<F>;
  auto onPool = [](F fn) -> asio::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  // co_spawn hands the result to the awaiting coroutine through that coroutine's executor.
  co_return co_await asio::co_spawn(blockingPool(), onPool(std::move(f)), asio::use_awaitable);
}

}  // namespace corvane
