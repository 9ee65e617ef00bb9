// Waiting for a state in tests: polled, with a generous limit, never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::test {

// True as soon as `done` is; false when it is still not after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace velmora::test
