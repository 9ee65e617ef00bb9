// Runs a blocking call on the run time's blocking pool and resumes the awaiting task on its
// own executor afterwards. Include only where blocking work is awaited.
#pragma once

#include "platform/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace velmora {

template <class F>
Task<std::invoke_result_t<F>> run_blocking(Runtime& runtime, F fn) {
  using R = std::invoke_result_t<F>;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(runtime.blocking_executor(), asio::use_awaitable);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace velmora
