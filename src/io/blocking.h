// Blocking work off the io thread. blockingPool() is one small process-wide thread pool (two
// threads) for calls that may block: directory walks, stat of paths on slow disks. runBlocking
// runs a callable there and resumes the awaiting coroutine on its own executor, so the caller
// never leaves its io thread and nothing blocks it. The pool lives until the process ends.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace corvane {

asio::thread_pool& blockingPool();

namespace internal {
template <typename R>
struct BlockingSignature {
  using type = void(R);
};
template <>
struct BlockingSignature<void> {
  using type = void();
};
}  // namespace internal

// Runs `f` on the blocking pool and returns its result to the awaiting coroutine, which
// resumes on its own executor. `f` is moved to the pool, so it must own everything it uses
// (copy the inputs in; never capture the caller's locals by reference). The result type
// must be movable, and `f` must not throw (errors are values). The wait does not honour
// cancellation: the caller resumes only once `f` has finished.
//
// Written without a coroutine of its own: g++ 12 destroys a by-value closure parameter of a
// coroutine twice, so the callable travels inside plain handlers instead.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> runBlocking(F f) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              typename internal::BlockingSignature<R>::type>(
      [](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        asio::post(blockingPool(), [handler = std::move(handler), fn = std::move(fn),
                                    work = std::move(work)]() mutable {
          auto back = work.get_executor();
          if constexpr (std::is_void_v<R>) {
            fn();
            asio::post(back, [handler = std::move(handler), work = std::move(work)]() mutable {
              std::move(handler)();
            });
          } else {
            R result = fn();
            asio::post(back, [handler = std::move(handler), result = std::move(result),
                              work = std::move(work)]() mutable {
              std::move(handler)(std::move(result));
            });
          }
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace corvane
