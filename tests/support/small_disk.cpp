#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFillName = ".fill";

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string SmallDisk::name(SmallDiskKind kind) {
  return kind == SmallDiskKind::tmpfs ? "tmpfs" : "ext4 with 1 KiB blocks";
}

std::expected<SmallDisk, std::string> SmallDisk::mount(SmallDiskKind kind,
                                                       const fs::path& folder,
                                                       std::uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  SmallDisk disk;
  if (kind == SmallDiskKind::tmpfs) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return std::unexpected("mount tmpfs: " + std::string(std::strerror(errno)));
    disk.root_ = folder;
    return disk;
  }
  fs::path image = folder;
  image += ".ext4";
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      if (fd >= 0)
        ::close(fd);
      return std::unexpected("image: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
  }
  const std::string make = "mkfs.ext4 -q -F -b 1024 -m 0 " + quoted(image) + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    fs::remove(image, ec);
    return std::unexpected("mkfs.ext4 failed");
  }
  const std::string mount_it =
      "mount -o loop " + quoted(image) + " " + quoted(folder) + " >/dev/null 2>&1";
  if (std::system(mount_it.c_str()) != 0) {
    fs::remove(image, ec);
    return std::unexpected("mount -o loop failed (no loop device, or no right to mount)");
  }
  disk.root_ = folder;
  disk.image_ = image;
  return disk;
}

SmallDisk::SmallDisk(SmallDisk&& other) noexcept
    : root_(std::exchange(other.root_, {})), image_(std::exchange(other.image_, {})) {}

SmallDisk::~SmallDisk() {
  if (root_.empty())
    return;
  if (::umount2(root_.c_str(), 0) != 0)
    ::umount2(root_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (!image_.empty())
    fs::remove(image_, ec);  // the loop device goes with its last mount (autoclear)
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(root_.c_str(), &st) != 0)
    return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::fill_leaving(std::uint64_t left) {
  const fs::path fill = root_ / kFillName;
  int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  std::vector<char> block(1024, 'f');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0)
      break;
  }
  ::fsync(fd);
  struct stat st {};
  if (left > 0 && ::fstat(fd, &st) == 0) {
    const off_t size =
        st.st_size > static_cast<off_t>(left) ? st.st_size - static_cast<off_t>(left) : 0;
    (void)::ftruncate(fd, size);
    ::fsync(fd);
  }
  ::close(fd);
}

void SmallDisk::unfill() {
  std::error_code ec;
  fs::remove(root_ / kFillName, ec);
  ::sync();
}

std::string ChildRun::describe() const {
  if (signaled)
    return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "exit " + std::to_string(exit_code) + ": " + text;
}

ChildRun run_in_child(const std::function<bool(std::string& text)>& work) {
  ChildRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.text = "pipe failed";
    return run;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    bool ok = work(text);
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(pipe_fds[1], at, left);
      if (n <= 0)
        break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    run.text = "fork failed";
    return run;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    run.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    run.signaled = true;
    run.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace velmora::test
