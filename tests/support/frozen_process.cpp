#include "support/frozen_process.h"

#include "util/uuid_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

const fs::path kFreezerRoot = "/sys/fs/cgroup/freezer";

bool write_control(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string read_control(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

// The freezer reports FREEZING until every process of the group has stopped.
bool wait_for_state(const fs::path& group, const std::string& state) {
  for (int i = 0; i < 1000; ++i) {
    if (read_control(group / "freezer.state") == state)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::expected<FrozenProcess, std::string> FrozenProcess::hold(pid_t pid) {
  if (!fs::exists(kFreezerRoot / "cgroup.procs"))
    return std::unexpected("no cgroup freezer (version 1) at " + kFreezerRoot.string());
  FrozenProcess held;
  fs::path group = kFreezerRoot / ("velmora-test-" + new_uuid_text());
  if (::mkdir(group.c_str(), 0755) != 0)
    return std::unexpected("mkdir " + group.string() + ": " + std::strerror(errno));
  held.group_ = group;
  if (!write_control(group / "cgroup.procs", std::to_string(pid)))
    return std::unexpected("cannot move process " + std::to_string(pid) + " into " +
                           group.string());
  if (!write_control(group / "freezer.state", "FROZEN") || !wait_for_state(group, "FROZEN"))
    return std::unexpected("the freezer did not freeze " + group.string());
  return held;
}

FrozenProcess::FrozenProcess(FrozenProcess&& other) noexcept
    : group_(std::exchange(other.group_, {})) {}

FrozenProcess::~FrozenProcess() {
  release();
}

void FrozenProcess::release() {
  if (group_.empty())
    return;
  write_control(group_ / "freezer.state", "THAWED");
  wait_for_state(group_, "THAWED");
  // A group can be removed once it is empty: its process leaves it when it ends.
  for (int i = 0; i < 1000 && ::rmdir(group_.c_str()) != 0 && errno == EBUSY; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  group_.clear();
}

}  // namespace velmora::test
