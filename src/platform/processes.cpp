#include "platform/processes.h"

#include "util/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace velmora {

namespace {

// The whole of a small /proc file (cmdline, stat), or false when it cannot be opened.
bool read_proc_file(int folder, const char* name, std::string& out) {
  out.clear();
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n == 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

struct ProcessStat {
  std::string name;
  char state = 0;
  long long ppid = 0;
};

// "PID (NAME) S PPID ...": the name may hold blanks and parentheses, so it ends at the last ")".
bool parse_stat(const std::string& text, ProcessStat& stat) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 4 > text.size())
    return false;
  stat.name = text.substr(open + 1, close - open - 1);
  stat.state = text[close + 2];
  const char* start = text.c_str() + close + 3;
  char* end = nullptr;
  errno = 0;
  stat.ppid = std::strtoll(start, &end, 10);
  return end != start && errno == 0;
}

// The arguments joined with one blank each, as ps shows them: the last terminator dropped, a
// line feed shown as a blank and other control characters as "?".
std::string command_of(std::string cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0')
    cmdline.pop_back();
  for (char& c : cmdline) {
    if (c == '\0' || c == '\n')
      c = ' ';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  }
  return cmdline;
}

bool is_process_folder(const char* name) {
  if (!*name)
    return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9')
      return false;
  }
  return true;
}

}  // namespace

std::string read_process_listing(const std::function<bool(std::string_view)>& wanted) {
  DIR* proc = ::opendir("/proc");
  if (!proc)
    return {};
  const int folder = ::dirfd(proc);
  // The command lines first; the states (the parents, the names of processes without arguments)
  // only when the listing is wanted.
  struct Seen {
    std::string pid;
    std::string command;
  };
  std::vector<Seen> seen;
  bool any_wanted = !wanted;
  std::string cmdline, path;
  while (dirent* entry = ::readdir(proc)) {
    if (!is_process_folder(entry->d_name))
      continue;
    path.assign(entry->d_name).append("/cmdline");
    // A process that ends while the list is read is simply not in it.
    if (!read_proc_file(folder, path.c_str(), cmdline))
      continue;
    std::string command = command_of(std::move(cmdline));
    cmdline.clear();
    if (!any_wanted && !command.empty() && wanted(command))
      any_wanted = true;
    seen.push_back({entry->d_name, std::move(command)});
  }
  std::string listing;
  std::string stat_text;
  ProcessStat stat;
  if (!any_wanted)
    seen.clear();
  for (Seen& process : seen) {
    path.assign(process.pid).append("/stat");
    if (!read_proc_file(folder, path.c_str(), stat_text) || !parse_stat(stat_text, stat))
      continue;
    if (process.command.empty()) {
      process.command = "[" + command_of(stat.name) + "]";
      if (stat.state == 'Z')
        process.command += " <defunct>";
    }
    listing.append(process.pid).append(" ").append(std::to_string(stat.ppid)).append(" ");
    listing.append(process.command).append("\n");
  }
  ::closedir(proc);
  return listing;
}

std::optional<int> signal_number(std::string_view name) {
  if (name.starts_with("SIG"))
    name.remove_prefix(3);
  for (int number = 1; number < NSIG; ++number) {
    const char* abbreviation = ::sigabbrev_np(number);
    if (abbreviation && name == abbreviation)
      return number;
  }
  return std::nullopt;
}

bool process_has_ended(std::int32_t pid) {
  std::string text;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc)
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  ProcessStat stat;
  const std::string name = std::to_string(pid) + "/stat";
  if (!read_proc_file(proc.get(), name.c_str(), text) || !parse_stat(text, stat))
    return true;
  return stat.state == 'Z' || stat.state == 'X';
}

HeldProcesses::HeldProcesses(const std::vector<std::int32_t>& pids) {
  for (auto pid : pids) {
    if (pid <= 0)
      continue;
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
      held_.push_back({pid, UniqueFd(static_cast<int>(fd))});
    else if (errno != ESRCH && !process_has_ended(pid))
      held_.push_back({pid, UniqueFd()});
  }
}

bool HeldProcesses::ended(const Held& process) const {
  if (!process.fd)
    return process_has_ended(process.pid);
  // The descriptor reads as ready once the process has ended, reaped or not.
  pollfd polled{process.fd.get(), POLLIN, 0};
  return ::poll(&polled, 1, 0) > 0;
}

void HeldProcesses::signal(int signal) const {
  for (const Held& process : held_) {
    if (ended(process))
      continue;
    if (process.fd)
      (void)::syscall(SYS_pidfd_send_signal, process.fd.get(), signal, nullptr, 0);
    else
      (void)::kill(process.pid, signal);
  }
}

std::vector<std::int32_t> HeldProcesses::running() const {
  std::vector<std::int32_t> pids;
  for (const Held& process : held_) {
    if (!ended(process))
      pids.push_back(process.pid);
  }
  return pids;
}

void send_signal(const std::vector<std::int32_t>& pids, int signal) {
  for (auto pid : pids) {
    // Zero and negative ids name process groups, never one process of the list.
    if (pid > 0)
      (void)::kill(pid, signal);
  }
}

namespace {

// A process a wait watches: by its descriptor, or without one (an old kernel) by its id.
struct Watched {
  std::int32_t pid = 0;
  int fd = -1;
};

// Until one of `left` (with `any` false, every one) has ended, or the deadline: true when it has
// or they have; false at the deadline.
bool wait_on(std::vector<Watched> left, std::chrono::steady_clock::time_point deadline, bool any) {
  std::vector<pollfd> polled;
  while (!left.empty()) {
    auto time_left = deadline - std::chrono::steady_clock::now();
    if (time_left <= std::chrono::steady_clock::duration::zero())
      return false;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(time_left);
    polled.clear();
    for (const auto& w : left) {
      if (w.fd >= 0)
        polled.push_back({w.fd, POLLIN, 0});
    }
    // A process without a descriptor is looked at again every 20 milliseconds.
    if (polled.size() != left.size())
      wait = std::min(wait, std::chrono::milliseconds(20));
    int ready = polled.empty()
                    ? (std::this_thread::sleep_for(wait), 0)
                    : ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR)
      return false;
    std::size_t at = 0;
    bool done = false;
    std::erase_if(left, [&](const Watched& w) {
      bool ended = false;
      if (w.fd >= 0)
        ended = ready > 0 && (polled[at++].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      else
        ended = process_has_ended(w.pid);
      if (ended && any)
        done = true;
      return ended;
    });
    if (done)
      return true;
  }
  return true;
}

}  // namespace

bool HeldProcesses::wait_for_end(std::chrono::steady_clock::time_point deadline) const {
  std::vector<Watched> left;
  for (const Held& process : held_) {
    if (!ended(process))
      left.push_back({process.pid, process.fd ? process.fd.get() : -1});
  }
  return wait_on(std::move(left), deadline, /*any=*/false);
}

bool wait_for_process_end(const std::vector<std::int32_t>& pids,
                          std::chrono::steady_clock::time_point deadline,
                          WaitFor wait_for) {
  if (pids.empty())
    return false;
  const bool any = wait_for == WaitFor::any_end;
  std::vector<UniqueFd> opened;
  opened.reserve(pids.size());
  std::vector<Watched> left;
  for (auto pid : pids) {
    long fd = pid > 0 ? ::syscall(SYS_pidfd_open, pid, 0) : -1;
    if (fd >= 0) {
      opened.emplace_back(static_cast<int>(fd));
      left.push_back({pid, opened.back().get()});
    } else if (errno == ESRCH) {
      if (any)
        return true;
    } else {
      left.push_back({pid, -1});
    }
  }
  return wait_on(std::move(left), deadline, any);
}

}  // namespace velmora
