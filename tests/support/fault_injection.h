// Real faults in real system calls: one step of the program (a program of its own, crash_step,
// that runs one operation against the HOME it inherits) is run under strace, once to count the
// system calls it makes, then once per failure point with one call failed (ENOSPC, EIO) or the
// process killed at it. The crash tests check what the step left after the fault and after the
// run again without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

enum class FaultKind { no_space, io_error, kill };

struct FaultPoint {
  std::string syscall;
  int nth = 0;  // the invocation, counted per system call and per thread as strace counts
  FaultKind kind = FaultKind::io_error;

  // "rename #3 ENOSPC", for failure messages.
  std::string describe() const;
};

struct StepOutcome {
  int exit_code = -1;  // -1 when the step was killed or did not end
  bool killed = false;
  std::string out;
  std::string err;

  // The step ended on its own and said it did what it was asked.
  bool succeeded() const { return !killed && exit_code == 0; }
  // The step ended on its own and said it failed (exit status 1).
  bool reported_failure() const { return !killed && exit_code == 1; }
  // The fault hit the program before the step began: strace counts a call per thread, so a low
  // invocation number of a call that the step's own threads make also lands in the main
  // thread's start (the dynamic loader reading a library). Such a run is no failure point of
  // the step.
  bool failed_before_the_step() const {
    return !killed && exit_code == 127 &&
           err.find("error while loading shared libraries") != std::string::npos;
  }
  std::string describe() const;
};

// The system calls a step's faults are injected into: what opens, reads, writes, syncs,
// truncates, renames and removes files and folders.
const std::vector<std::string>& fault_syscalls();

struct StepTrace {
  // For each traced system call, the highest invocation number that a thread of the step
  // reached after the step began (strace counts per call and per thread).
  std::map<std::string, int> calls;
  // For each traced system call, the invocation numbers at which it was first made after the
  // step began, in any thread: the calls before are the program's own start-up.
  std::map<std::string, int> first;
  // The traced calls after the step began, as strace wrote them ("PID name(args…) = result").
  std::vector<std::string> lines;
  StepOutcome outcome;
};

// Runs the step once under strace, without a fault, and counts what it does after it began.
StepTrace trace_step(const std::vector<std::string>& step_args,
                     const std::vector<std::string>& syscalls = fault_syscalls());

// A fixed sample of failure points: for each system call the step made, up to `per_syscall`
// invocation numbers spread over its whole run (the first and the last among them), each with
// ENOSPC, EIO and a kill. The same trace and seed give the same sample.
std::vector<FaultPoint> sample_fault_points(const StepTrace& trace,
                                            std::size_t per_syscall,
                                            std::uint32_t seed);

// Runs the step under strace with the one fault injected, or cleanly without one.
StepOutcome run_step(const std::vector<std::string>& step_args,
                     const std::optional<FaultPoint>& fault = std::nullopt);

// The temporary files of the program's own atomic writes and scratch copies left under
// `folder` (searched recursively): hidden names ending ".tmp" that carry ".velmora-".
std::vector<std::string> leftover_temp_files(const std::string& folder);

}  // namespace velmora::test
