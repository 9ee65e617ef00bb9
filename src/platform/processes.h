// The system's processes (Linux: /proc): their list, signals to them, and the wait for their
// end on the processes themselves (a process descriptor each), never by listing them again.
#pragma once

#include "util/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Every process of the system, one line each, as `ps -ww -axo pid=,ppid=,command=` prints it:
// the process id, its parent's id and its command line (its arguments joined with one blank, a
// line feed shown as a blank and any other control character as "?"; "[name]" for a process without
// arguments, such as a kernel thread, and "[name] <defunct>" for one that has ended and was not yet
// reaped). The bytes of the command line are those of the process; empty when /proc cannot be read.
// With `wanted`, the listing is read only when the command line of some process with arguments
// (as the listing would show it) is wanted, and is empty otherwise.
std::string read_process_listing(const std::function<bool(std::string_view)>& wanted = {});

// The number of a signal named as `kill -NAME` takes it ("TERM", "KILL", ...).
std::optional<int> signal_number(std::string_view name);

// True when the process is gone or has ended (only its exit status is left).
bool process_has_ended(std::int32_t pid);

// Sends the signal to each process in the order given, as `kill -NAME ID...` does; a process
// that is gone or not ours is passed over.
void send_signal(const std::vector<std::int32_t>& pids, int signal);

// Processes held by descriptor from the moment they are taken: a signal to one, or a look at
// whether it runs, goes to that very process, never to another that the system has given its
// id since. Where the system gives no process descriptor (an old kernel), by id.
class HeldProcesses {
 public:
  HeldProcesses() = default;
  // The processes of `pids` that have not ended yet.
  explicit HeldProcesses(const std::vector<std::int32_t>& pids);
  // Sends the signal to each one that has not ended, in the order given.
  void signal(int signal) const;
  // The ids of those that have not ended.
  std::vector<std::int32_t> running() const;
  // Waits on the descriptors held until every one of them has ended (true), or the deadline
  // has passed (false). Blocking: call it on the blocking pool.
  bool wait_for_end(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Held {
    std::int32_t pid = 0;
    UniqueFd fd;  // none without a process descriptor
  };
  bool ended(const Held& process) const;
  std::vector<Held> held_;
};

// Which ends a wait waits for: the first of the processes to end, or the last.
enum class WaitFor { any_end, every_end };

// Waits until one of the processes (with `WaitFor::every_end`, every one) has ended, reaped or
// not, or the deadline has passed: true when it has or they have, also when they were gone
// already; false when the deadline passed first or the list is empty. Each process is watched
// by a descriptor of its own, opened once. Blocking: call it on the blocking pool.
bool wait_for_process_end(const std::vector<std::int32_t>& pids,
                          std::chrono::steady_clock::time_point deadline,
                          WaitFor wait_for = WaitFor::any_end);

}  // namespace velmora
