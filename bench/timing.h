// What the benchmark programs share: timing a piece of work, running a reference command, and
// the figures of several rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

inline double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a reference command through the shell; a failed one ends the benchmark.
inline void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The times of one routine over several rounds.
struct Figures {
  std::vector<double> times;
  void add(double t) { times.push_back(t); }
  double median() const {
    auto sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double min() const { return *std::min_element(times.begin(), times.end()); }
  double max() const { return *std::max_element(times.begin(), times.end()); }
};

}  // namespace velmora::bench
