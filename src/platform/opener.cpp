#include "platform/opener.h"

#include "util/file_helpers.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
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
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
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

  UniqueFd out_read, out_write, err_read, err_write, status_read, status_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
      !make_pipe(status_read, status_write)) {
    return std::unexpected(io_error_text(errno));
  }
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0)
    return std::unexpected(io_error_text(errno));

  pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(io_error_text(errno));
  if (pid == 0) {
    ::dup2(null_in.get(), STDIN_FILENO);
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(err_write.get(), STDERR_FILENO);
    // Descriptors the program does not own stay out of it; the status pipe closes on exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    int failure = errno;
    ssize_t ignored = ::write(status_write.get(), &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  out_write.reset();
  err_write.reset();
  status_write.reset();
  null_in.reset();

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);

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
  if (got == static_cast<ssize_t>(sizeof exec_errno))
    return std::unexpected(io_error_text(exec_errno));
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
