#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace velmora {

namespace {

// A detached task has no caller to hand an exception to: it is written to standard error.
void log_escaped_exception(const std::exception_ptr& error) {
  if (!error)
    return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora: a background task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velmora: a background task ended with an unknown exception\n");
  }
}

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> workers;
  bool stopped = false;

  explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(std::max(1u, blocking_threads))) {
  if (worker_threads == 0)
    worker_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < worker_threads; ++i) {
    impl_->workers.emplace_back([this] { impl_->io.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

asio::any_io_executor Runtime::executor() {
  return impl_->io.get_executor();
}
asio::any_io_executor Runtime::blocking_executor() {
  return impl_->blocking.get_executor();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(impl_->io, std::move(task),
                 [](std::exception_ptr error) { log_escaped_exception(error); });
}

void Runtime::spawn(Task<void> task, std::function<void()> on_done) {
  asio::co_spawn(impl_->io, std::move(task),
                 [on_done = std::move(on_done)](std::exception_ptr error) {
                   log_escaped_exception(error);
                   on_done();
                 });
}

void Runtime::stop() {
  if (impl_->stopped)
    return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable())
      t.join();
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace velmora
