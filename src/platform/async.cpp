#include "platform/async.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace velmora {

void AsyncLock::resume(Waiter waiter) {
  auto ex = waiter.executor;
  asio::post(ex, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

bool AsyncLock::try_lock() {
  std::lock_guard lk(mutex_);
  if (locked_)
    return false;
  locked_ = true;
  return true;
}

Task<void> AsyncLock::lock() {
  if (try_lock())
    co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lk(mutex_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          resume(Waiter{asio::get_associated_executor(handler), std::move(handler)});
          return;
        }
        auto ex = asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
}

void AsyncLock::unlock() {
  // Moved by construction only: Boost 1.81's any_completion_handler move assignment wraps the
  // handler in itself instead of moving it.
  std::optional<Waiter> next;
  {
    std::lock_guard lk(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Hand the lock straight to the oldest waiter: it stays locked.
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  resume(std::move(*next));
}

}  // namespace velmora
