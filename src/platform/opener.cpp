#include "platform/opener.h"

#include "util/file_helpers.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace

bool ProgramOutput::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<ProgramOutput, std::string> run_program(const fs::path& program,
                                                      const std::vector<std::string>& arguments) {
  std::string path = program.string();
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(path);
  for (const auto& a : arguments)
    storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
    return std::unexpected(io_error_text(errno));

  // posix_spawn, not fork: the child shares our memory until it execs, so starting a program
  // costs the same whatever the size of this one (a fork copies the tables of every page the
  // window's process maps). A program that cannot be run is its error number.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0)
    return std::unexpected(io_error_text(e));
  if (int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(io_error_text(e));
  }
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  int prepared = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (prepared == 0)
    prepared = posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  if (prepared == 0)
    prepared = posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // Descriptors the program does not own stay out of it.
  if (prepared == 0)
    prepared = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (prepared == 0)
    prepared = posix_spawnattr_setsigmask(&attributes, &none);
  if (prepared == 0)
    prepared = posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  if (prepared == 0)
    prepared =
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (prepared == 0)
    prepared = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (prepared != 0)
    return std::unexpected(io_error_text(prepared));
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.standard_output, &output.standard_error};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(io_error_text(errno));
  }
  output.wait_status = status;
  return output;
}

fs::path opener_program_path() {
  if (const char* v = std::getenv("VELMORA_OPEN_BIN"); v && *v)
    return fs::path(v);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fs::path("open");
  return self.parent_path() / "open";
}

std::expected<ProgramOutput, std::string> run_opener(const std::vector<std::string>& arguments) {
  return run_program(opener_program_path(), arguments);
}

std::expected<void, std::string> opener_result(
    const std::expected<ProgramOutput, std::string>& output) {
  if (!output)
    return std::unexpected(output.error());
  if (output->success())
    return {};
  std::string text(trim_white_space(to_utf8_lossy(output->standard_error)));
  if (text.empty())
    text = "open " + describe_wait_status(output->wait_status);
  return std::unexpected(std::move(text));
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status))
    return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig))
      text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status))
      text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace velmora
