// The steps of the crash_step program: each runs one operation of the program that changes the
// user's data, with the real routines, against the HOME and D-Bus session it inherits. A step
// prints what the operation reported and returns 0 when it reported success, 1 when it
// reported a failure. The crash tests run the program under strace (support/fault_injection.h).
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

using CrashStep = int (*)(const std::vector<std::string>& args);

// Adds a step under `name`; used through VELMORA_CRASH_STEP at namespace scope.
bool register_crash_step(const char* name, CrashStep step);

}  // namespace velmora::test

#define VELMORA_CRASH_STEP_JOIN2(a, b) a##b
#define VELMORA_CRASH_STEP_JOIN(a, b) VELMORA_CRASH_STEP_JOIN2(a, b)
#define VELMORA_CRASH_STEP(name, function)                                            \
  [[maybe_unused]] static const bool VELMORA_CRASH_STEP_JOIN(crash_step_, __LINE__) = \
      ::velmora::test::register_crash_step(name, function)
