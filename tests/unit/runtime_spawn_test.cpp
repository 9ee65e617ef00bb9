// A detached task that ends with an exception: it ends alone and leaves a line on standard
// error naming what was thrown.
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

Task<void> throw_runtime_error() {
  throw std::runtime_error("the relay went away");
  co_return;
}

Task<void> throw_int() {
  throw 42;
  co_return;
}

Task<void> end_quietly() {
  co_return;
}

TEST(RuntimeSpawn, AnEscapedExceptionIsLoggedAndTheRunTimeGoesOn) {
  struct Case {
    const char* name;
    Task<void> (*task)();
    bool with_on_done;
    std::string logged;
  };
  const Case cases[] = {
      {"std::exception", throw_runtime_error, true,
       "velmora: a background task ended with an exception: the relay went away\n"},
      {"std::exception, no callback", throw_runtime_error, false,
       "velmora: a background task ended with an exception: the relay went away\n"},
      {"anything else", throw_int, true,
       "velmora: a background task ended with an unknown exception\n"},
      {"no exception", end_quietly, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One worker thread: the tasks run one after the other, so the second ends after the first.
    Runtime runtime(1, 1);
    std::promise<void> done;
    testing::internal::CaptureStderr();
    if (c.with_on_done) {
      runtime.spawn(c.task(), [&done] { done.set_value(); });
    } else {
      runtime.spawn(c.task());
      runtime.spawn(end_quietly(), [&done] { done.set_value(); });
    }
    bool ended = done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(logged, c.logged);
  }
}

}  // namespace
}  // namespace velmora
