// Coroutine tasks and the awaitable mutex used for the application's shared records.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// A fair lock that is awaited instead of blocking a thread; it may be held across co_await.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  Task<void> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  static void resume(Waiter waiter);
  std::deque<Waiter> waiters_;
};

// A value behind an AsyncLock. The guard gives access to the value and releases the lock
// when it goes out of scope.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T* get() const { return &owner_->value_; }
    explicit operator bool() const { return owner_ != nullptr; }

    void release() {
      if (owner_)
        std::exchange(owner_, nullptr)->lock_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  Task<Guard> lock() {
    co_await lock_.lock();
    co_return Guard(this);
  }

  // For start-up and tests, where nothing else can hold the lock yet.
  Guard try_lock() { return lock_.try_lock() ? Guard(this) : Guard(); }

 private:
  AsyncLock lock_;
  T value_{};
};

}  // namespace velmora
