#include "support/fault_injection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

// The step program opens this name just before the step begins (and fails: it does not exist).
constexpr std::string_view kStepBeginsMarker = "velmora-crash-step-begins";

// A step that hangs is ended after this long; every real step takes a few seconds at most.
constexpr auto kStepLimit = std::chrono::seconds(180);

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty())
      joined += separator;
    joined += part;
  }
  return joined;
}

std::string fault_kind_text(FaultKind kind) {
  switch (kind) {
    case FaultKind::no_space:
      return "ENOSPC";
    case FaultKind::io_error:
      return "EIO";
    case FaultKind::kill:
      return "SIGKILL";
  }
  return "?";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path scratch_file(const char* what) {
  char pattern[] = "/tmp/velmora-step.XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0)
    throw std::runtime_error(std::string("mkstemp for ") + what + " failed");
  ::close(fd);
  return pattern;
}

std::vector<std::string> step_command(const std::vector<std::string>& step_args) {
  // The step program is built beside the test programs.
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec).parent_path() / "crash_step";
  if (ec || !fs::exists(program))
    throw std::runtime_error("no crash_step program beside the test program: " + program.string());
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), step_args.begin(), step_args.end());
  return argv;
}

// Runs `argv` in a process group of its own; its standard output and error go to files read
// back afterwards.
StepOutcome run_process(std::vector<std::string> argv) {
  const fs::path out_file = scratch_file("stdout");
  const fs::path err_file = scratch_file("stderr");
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(err_file.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0)
      ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> c_argv;
    for (auto& a : argv)
      c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    ::execv(c_argv[0], c_argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);

  StepOutcome outcome;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + kStepLimit;
  bool ended = false;
  while (!ended) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR)
      break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever the step started lives in its process group: nothing of it outlives the run.
  ::kill(-pid, SIGKILL);
  if (ended && WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (ended && WIFSIGNALED(status)) {
    // strace ends itself with the signal that ended the step.
    outcome.killed = true;
  }
  outcome.out = read_text(out_file);
  outcome.err = read_text(err_file);
  std::error_code ec;
  fs::remove(out_file, ec);
  fs::remove(err_file, ec);
  if (!ended)
    outcome.err += "\n[the step did not end within its limit]";
  return outcome;
}

// The step program with `step_args` under strace with `strace_args`.
// --seccomp-bpf stops the step only at the traced calls, which makes it much faster; strace 6.1
// does not deliver an injected signal in that mode, so a kill is injected without it.
StepOutcome run_under_strace(const std::vector<std::string>& strace_args,
                             const std::vector<std::string>& step_args,
                             bool only_traced_stops = true) {
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq"};
  if (only_traced_stops)
    argv.push_back("--seccomp-bpf");
  argv.insert(argv.end(), strace_args.begin(), strace_args.end());
  argv.push_back("--");
  auto step = step_command(step_args);
  argv.insert(argv.end(), step.begin(), step.end());
  return run_process(std::move(argv));
}

}  // namespace

std::string FaultPoint::describe() const {
  return syscall + " #" + std::to_string(nth) + " " + fault_kind_text(kind);
}

std::string StepOutcome::describe() const {
  std::string text = killed ? std::string("killed") : "exit " + std::to_string(exit_code);
  if (!out.empty())
    text += "; stdout: " + out;
  if (!err.empty())
    text += "; stderr: " + err;
  return text;
}

const std::vector<std::string>& fault_syscalls() {
  static const std::vector<std::string> calls = {
      "openat", "read",     "pread64",   "write",     "pwrite64", "fsync",    "fdatasync",
      "rename", "renameat", "renameat2", "ftruncate", "unlink",   "unlinkat", "mkdir"};
  return calls;
}

StepTrace trace_step(const std::vector<std::string>& step_args,
                     const std::vector<std::string>& syscalls) {
  const fs::path log = scratch_file("trace");
  std::vector<std::string> traced = syscalls;
  if (std::find(traced.begin(), traced.end(), "openat") == traced.end())
    traced.push_back("openat");  // the marker
  StepTrace trace;
  trace.outcome = run_under_strace(
      {"-o", log.string(), "-e", "signal=none", "-e", "trace=" + join(traced, ',')}, step_args);

  // Lines read "PID name(args…" (a call that another thread interrupts goes on later as
  // "PID <... name resumed>", which is the same call and is not counted again).
  std::map<int, std::map<std::string, int>> per_thread;  // calls so far, per thread
  std::map<int, std::map<std::string, int>> at_begin;    // calls before the step began
  const std::set<std::string> wanted(syscalls.begin(), syscalls.end());
  bool begun = false;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (begun)
      trace.lines.push_back(line);
    std::size_t space = line.find(' ');
    if (space == std::string::npos)
      continue;
    int tid = std::atoi(line.substr(0, space).c_str());
    std::size_t start = line.find_first_not_of(' ', space);
    if (start == std::string::npos || line[start] == '<' || line[start] == '+')
      continue;
    std::size_t paren = line.find('(', start);
    if (paren == std::string::npos)
      continue;
    std::string name = line.substr(start, paren - start);
    if (!begun && name == "openat" && line.find(kStepBeginsMarker) != std::string::npos) {
      begun = true;
      at_begin = per_thread;
      continue;
    }
    ++per_thread[tid][name];
  }
  std::error_code ec;
  fs::remove(log, ec);
  if (!begun)
    throw std::runtime_error("the step never began: " + trace.outcome.describe());

  for (const auto& [tid, counts] : per_thread) {
    for (const auto& [name, total] : counts) {
      if (!wanted.contains(name))
        continue;
      int before = 0;
      if (auto t = at_begin.find(tid); t != at_begin.end()) {
        if (auto c = t->second.find(name); c != t->second.end())
          before = c->second;
      }
      if (total <= before)
        continue;
      trace.calls[name] = std::max(trace.calls[name], total);
      auto [slot, added] = trace.first.emplace(name, before + 1);
      if (!added)
        slot->second = std::min(slot->second, before + 1);
    }
  }
  return trace;
}

std::vector<FaultPoint> sample_fault_points(const StepTrace& trace,
                                            std::size_t per_syscall,
                                            std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<FaultPoint> points;
  for (const auto& [name, last] : trace.calls) {
    const int first = trace.first.at(name);
    std::vector<int> numbers;
    const auto span = static_cast<std::size_t>(last - first + 1);
    if (span <= per_syscall || per_syscall < 2) {
      for (int n = first; n <= last && (per_syscall >= 2 || numbers.empty()); ++n)
        numbers.push_back(n);
    } else {
      // The first and the last, and one number drawn from each of the equal stretches between.
      numbers.push_back(first);
      const std::size_t inner = per_syscall - 2;
      const double width = static_cast<double>(span - 2) / static_cast<double>(inner);
      for (std::size_t i = 0; i < inner; ++i) {
        const int low = first + 1 + static_cast<int>(width * static_cast<double>(i));
        const int high =
            std::max(low, first + static_cast<int>(width * static_cast<double>(i + 1)));
        numbers.push_back(std::uniform_int_distribution<int>(low, high)(random));
      }
      numbers.push_back(last);
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }
    for (int n : numbers) {
      for (FaultKind kind : {FaultKind::no_space, FaultKind::io_error, FaultKind::kill})
        points.push_back({name, n, kind});
    }
  }
  return points;
}

StepOutcome run_step(const std::vector<std::string>& step_args,
                     const std::optional<FaultPoint>& fault) {
  if (!fault)
    return run_process(step_command(step_args));
  std::string inject = "inject=" + fault->syscall + ":";
  switch (fault->kind) {
    case FaultKind::no_space:
      inject += "error=ENOSPC";
      break;
    case FaultKind::io_error:
      inject += "error=EIO";
      break;
    case FaultKind::kill:
      inject += "signal=SIGKILL";
      break;
  }
  inject += ":when=" + std::to_string(fault->nth);
  return run_under_strace(
      {"-o", "/dev/null", "-e", "signal=none", "-e", "trace=" + fault->syscall, "-e", inject},
      step_args, /*only_traced_stops=*/fault->kind != FaultKind::kill);
}

std::vector<std::string> leftover_temp_files(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec)
      break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp") &&
        name.find(".velmora-") != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

}  // namespace velmora::test
