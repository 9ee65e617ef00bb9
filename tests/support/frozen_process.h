// A process that no signal ends while it is held: it is put in a group of the cgroup freezer
// (version 1), where a signal sent to a frozen process, SIGKILL included, waits until the group
// is thawed. Holding one needs the freezer mounted and the right to make a group in it; without
// them `hold` gives the reason and the test skips.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace velmora::test {

class FrozenProcess {
 public:
  // Freezes `pid` in a new group and waits until the freezer says it is frozen.
  static std::expected<FrozenProcess, std::string> hold(pid_t pid);
  FrozenProcess(FrozenProcess&& other) noexcept;
  FrozenProcess& operator=(FrozenProcess&&) = delete;
  FrozenProcess(const FrozenProcess&) = delete;
  ~FrozenProcess();  // release()

  // Thaws the group, so that what was sent meanwhile reaches the process, and removes the
  // group once the process has left it.
  void release();

 private:
  FrozenProcess() = default;
  std::filesystem::path group_;
};

}  // namespace velmora::test
