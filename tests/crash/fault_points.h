// A step cut short at each failure point of a sample, and then run again without a fault.
#pragma once

#include "support/fault_injection.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

// What a run at each point does besides the step: `prepare` sets the data up before each cut
// run; `after_fault` looks at what the cut run left, `after_again` at what the run again left.
struct PointChecks {
  std::function<void()> prepare;
  std::function<void(const StepOutcome& faulted, std::size_t index)> after_fault;
  std::function<void(const StepOutcome& again, std::size_t index)> after_again;
};

struct PointRuns {
  std::size_t tried = 0;            // the points that cut the step itself
  std::size_t reported = 0;         // the cut runs that said they failed
  std::size_t before_the_step = 0;  // the points that fell into the program's loading
};

// Runs `step` cut at each of `points`, then again without a fault. The cut run was killed,
// succeeded or said why it failed (in words); the run again succeeds. A point that falls into
// the program's loading is counted apart and goes no further. Stops after the first point with
// a failure.
inline PointRuns run_at_each_point(const std::vector<std::string>& step,
                                   const std::vector<FaultPoint>& points,
                                   const PointChecks& checks) {
  PointRuns runs;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i].describe());
    if (checks.prepare)
      checks.prepare();
    const StepOutcome faulted = run_step(step, points[i]);
    if (faulted.failed_before_the_step()) {
      ++runs.before_the_step;
      continue;
    }
    ++runs.tried;
    EXPECT_TRUE(faulted.killed || faulted.succeeded() || faulted.reported_failure())
        << faulted.describe();
    if (faulted.reported_failure()) {
      ++runs.reported;
      EXPECT_FALSE(faulted.out.empty()) << "a failure without a text";
    }
    if (checks.after_fault)
      checks.after_fault(faulted, i);
    if (::testing::Test::HasFatalFailure())
      break;

    const StepOutcome again = run_step(step);
    EXPECT_TRUE(again.succeeded()) << again.describe();
    if (!again.succeeded())
      break;
    if (checks.after_again)
      checks.after_again(again, i);
    if (::testing::Test::HasFailure())
      break;
  }
  return runs;
}

}  // namespace velmora::test
