// The asynchronous run time: one io_context served by a pool of worker threads, and a
// separate pool for blocking work (HTTP exchanges, file and process work).
#pragma once

#include "platform/async.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace velmora {

class Runtime {
 public:
  // worker_threads 0 means one per core (at least two).
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::any_io_executor blocking_executor();

  // Starts a detached task. Tasks report their failures through their own results; an
  // exception that still escapes one ends only that task and leaves a line on standard error.
  void spawn(Task<void> task);
  // Starts a detached task and calls on_done when it ends (for tests and shutdown); an escaped
  // exception is logged the same way.
  void spawn(Task<void> task, std::function<void()> on_done);

  // Stops the run time and joins its threads. Called by the destructor too.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
