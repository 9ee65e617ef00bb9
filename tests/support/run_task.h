// Runs a coroutine on a Runtime and waits for its result from a test thread.
#pragma once

#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace velmora::test {

// The default limit only ends a task that hangs: long work (thousands of tokens, a backup)
// under the sanitizers on a loaded machine may take minutes.
template <class T>
T run_task(Runtime& runtime,
           Task<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(300)) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}

}  // namespace velmora::test

namespace velmora::test {

// Stops a run time when the scope ends, so that its tasks (the background refresh that the
// setup hook starts, for one) are gone before the App and state they use.
class RuntimeStopper {
 public:
  explicit RuntimeStopper(Runtime& runtime) : runtime_(runtime) {}
  ~RuntimeStopper() { runtime_.stop(); }
  RuntimeStopper(const RuntimeStopper&) = delete;
  RuntimeStopper& operator=(const RuntimeStopper&) = delete;

 private:
  Runtime& runtime_;
};

}  // namespace velmora::test

namespace velmora::test {

// Awaits a record's lock from a test thread (background tasks may hold it for a moment).
template <class T>
typename AsyncMutex<T>::Guard lock_now(Runtime& runtime, AsyncMutex<T>& mutex) {
  return run_task(runtime, mutex.lock());
}

}  // namespace velmora::test
