// Owner checks of the DevTools port for tests that start the endpoint themselves: the
// processes trusted are a browser's process tree, or this test process.
#pragma once

#include "devtools/endpoint_owner.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace velmora::test {

// `root` and every process below it, at any depth (from /proc/*/stat).
inline std::vector<std::int32_t> process_tree(std::int32_t root) {
  std::set<std::int32_t> tree{root};
  std::vector<std::pair<std::int32_t, std::int32_t>> parents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parents.emplace_back(std::stoi(name), ppid);
  }
  for (std::size_t before = 0; before != tree.size();) {
    before = tree.size();
    for (auto [pid, ppid] : parents)
      if (tree.contains(ppid))
        tree.insert(pid);
  }
  return {tree.begin(), tree.end()};
}

inline Task<std::vector<std::int32_t>> list_owner_pids(
    std::function<std::vector<std::int32_t>()> pids) {
  co_return pids();
}

inline EndpointOwnerCheck owned_by(std::function<std::vector<std::int32_t>()> pids) {
  return endpoint_owned_by([pids = std::move(pids)] { return list_owner_pids(pids); });
}

// For endpoints served by this test process itself.
inline EndpointOwnerCheck owned_by_this_process() {
  return owned_by([] { return std::vector<std::int32_t>{static_cast<std::int32_t>(::getpid())}; });
}

}  // namespace velmora::test
