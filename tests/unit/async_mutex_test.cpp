// The awaitable mutex under contention: every waiter gets the lock in turn, in arrival order,
// and nobody sees the value while another holds it.
#include "platform/async.h"

#include "platform/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora {
namespace {

struct Counter {
  int value = 0;
  int holders = 0;
  int max_holders = 0;
  std::vector<int> order;
};

Task<void> bump(AsyncMutex<Counter>& m, int id, bool yield_inside) {
  auto guard = co_await m.lock();
  guard->holders++;
  guard->max_holders = std::max(guard->max_holders, guard->holders);
  guard->order.push_back(id);
  if (yield_inside) {
    // Hold the lock across a suspension so that others must queue behind it.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  guard->value++;
  guard->holders--;
}

TEST(AsyncMutex, ManyContendingTasksEachGetTheLockOnce) {
  Runtime runtime(4, 1);
  AsyncMutex<Counter> mutex;
  constexpr int kTasks = 200;
  std::atomic<int> done = 0;
  for (int i = 0; i < kTasks; ++i)
    runtime.spawn(bump(mutex, i, i % 3 == 0), [&] { ++done; });
  while (done < kTasks)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->value, kTasks);
  EXPECT_EQ(guard->max_holders, 1);
  EXPECT_EQ(guard->order.size(), static_cast<std::size_t>(kTasks));
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime runtime(1, 1);
  AsyncMutex<Counter> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) {
    runtime.spawn(bump(mutex, i, false), [&] { ++done; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let each one queue up
  }
  EXPECT_EQ(done.load(), 0) << "nobody passes while the lock is held";
  held.release();
  while (done < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmora
