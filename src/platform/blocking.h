// Runs a blocking call on the run time's blocking pool and resumes the awaiting task on its
// own executor afterwards. Include only where blocking work is awaited.
#pragma once

#include "platform/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace velmora {

namespace detail {

// Takes only trivially copyable parameters, so the callable lives on the heap whatever the
// coroutine frame does with its parameters.
template <class R, class F>
Task<R> run_blocking_owned(Runtime* runtime, F* raw_fn) {
  std::unique_ptr<F> fn(raw_fn);
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(runtime->blocking_executor(), asio::use_awaitable);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      (*fn)();
    } catch (...) {
      failure = std::current_exception();
    }
    fn.reset();
    co_await asio::post(home, asio::use_awaitable);
    if (failure)
      std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace((*fn)());
    } catch (...) {
      failure = std::current_exception();
    }
    fn.reset();
    co_await asio::post(home, asio::use_awaitable);
    if (failure)
      std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Not a coroutine itself: the callable moves to the heap before the coroutine starts.
//
// GCC 12 destroys temporaries of a full-expression that contains co_await twice when they
// own resources. Name a capturing lambda before awaiting it:
//   auto work = [request = std::move(request)] { ... };
//   co_await run_blocking(runtime, std::move(work));
// and never write `co_await run_blocking(runtime, [x = std::move(x)] { ... })`.
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> run_blocking(Runtime& runtime, F&& fn) {
  using Fn = std::decay_t<F>;
  return detail::run_blocking_owned<std::invoke_result_t<Fn&>, Fn>(&runtime,
                                                                   new Fn(std::forward<F>(fn)));
}

}  // namespace velmora
