// Codex's app bundles on the disk, its processes in the process list, and quitting it.
#pragma once

#include "devtools/endpoint_owner.h"
#include "platform/async.h"
#include "platform/processes.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class App;
class Runtime;
struct AppState;

struct PsEntry {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string command;
};

inline constexpr std::string_view kCodexWillNotQuit =
    "Codex 仍在运行，无法安全重新打开。请先退出 Codex 后重试。";

// The four places Codex may be installed, in the order they are tried.
std::vector<std::filesystem::path> codex_bundle_candidates();
// The candidates that exist.
std::vector<std::filesystem::path> find_codex_bundles();
// The Application Support folders whose Chromium lock files are removed after a quit.
std::vector<std::filesystem::path> codex_lock_folders();

// Every process as `ps -ww -axo pid=,ppid=,command=` lists it (read from /proc by the platform
// layer); empty when the list cannot be read.
Task<std::string> list_processes(Runtime& runtime);
// The same when some process is of one of `bundles` (as collect_codex_pids finds them), else an
// empty list: then only the command lines are read.
Task<std::string> list_codex_processes(Runtime& runtime,
                                       const std::vector<std::filesystem::path>& bundles);
std::optional<PsEntry> parse_ps_line(std::string_view line);
// The processes whose command line begins with a bundle's "<path>/Contents/" (optionally
// after a double quote), and all their descendants; highest id first.
std::vector<std::int32_t> collect_codex_pids(std::string_view ps_text,
                                             const std::vector<std::filesystem::path>& bundles);
// The owner check of the DevTools port for the Codex of `bundle`: its processes and their
// descendants, listed afresh for each check.
EndpointOwnerCheck codex_endpoint_owner(Runtime& runtime, std::filesystem::path bundle);
// What `kill -<signal> <ids...>` does, in the order given; failures are ignored.
Task<void> signal_processes(Runtime& runtime,
                            const std::vector<std::int32_t>& pids,
                            std::string_view signal);
Task<void> signal_codex_processes(Runtime& runtime,
                                  const std::vector<std::filesystem::path>& bundles,
                                  std::string_view signal);
// True once a listing shows no Codex process and every process of `told` has ended, even one
// that its parent's end took out of Codex's tree; false when the time-out passed first with one
// of them left. The processes of `told` are waited for on their descriptors before the first
// listing; the list is taken again whenever the processes waited for have ended, not on a timer.
Task<bool> wait_for_codex_exit(Runtime& runtime,
                               const std::vector<std::filesystem::path>& bundles,
                               std::chrono::milliseconds timeout,
                               const HeldProcesses* told = nullptr);

// Stops the page enhancement and every Codex process (TERM, then KILL), remembers the
// bundle that was running and removes Codex's lock files.
[[nodiscard]] Task<std::expected<void, std::string>> quit_running_codex(App& app, AppState& state);

}  // namespace velmora
