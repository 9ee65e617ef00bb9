// This process's resident memory from /proc/self/status, and a reset of its peak, for tests and
// benchmarks that bound how much memory a routine takes.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::test {

inline std::size_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The peak resident memory (VmHWM) and the current one (VmRSS).
inline std::size_t peak_memory() {
  return status_bytes("VmHWM");
}
inline std::size_t resident_memory() {
  return status_bytes("VmRSS");
}
// Starts the peak again from the current resident memory.
inline void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace velmora::test
