#include "util/file_helpers.h"

#include "util/unicode_text.h"
#include "util/unique_fd.h"
#include "util/uuid_text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

namespace fs = std::filesystem;

std::string io_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns the text, in `buffer` or a static string.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return io_error_text(error.value());
  }
  return error.message();
}

namespace {

// The target read as components: a trailing separator does not make an empty last name
// ("a/b/" names b in a). Parent and final name; the parent is empty for a bare name (the
// current folder).
struct TargetParts {
  fs::path parent;
  fs::path name;
};

std::optional<TargetParts> split_target(const fs::path& target) {
  fs::path p = target;
  while (!p.empty() && !p.has_filename() && p.has_relative_path())
    p = p.parent_path();
  // An empty path or the root alone has no parent.
  if (p.empty() || !p.has_relative_path())
    return std::nullopt;
  return TargetParts{p.parent_path(), p.filename()};
}

fs::path temp_path_for(const TargetParts& parts) {
  std::string name = parts.name.string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
    name = "data";
  return parts.parent / ("." + name + ".velmora-" + new_uuid_text() + ".tmp");
}

FileResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0)
      return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult full_sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0)
      return {};
    if (errno == EINTR)
      continue;
    return std::unexpected(io_error_text(errno));
  }
}

using FillFile = std::function<FileResult(int fd)>;

// `owner_only`: the folder is made owner-only and the file gets exactly `mode`, not `mode`
// narrowed by the umask.
FileResult replace_atomically(const fs::path& target,
                              const FillFile* fill,
                              unsigned mode,
                              bool owner_only = false) {
  auto parts = split_target(target);
  if (!parts)
    return std::unexpected(std::string(kInvalidFilePath));
  if (auto r = owner_only ? ensure_private_dir(parts->parent) : ensure_dir_all(parts->parent); !r)
    return r;
  fs::path temp = temp_path_for(*parts);
  UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd)
    return std::unexpected(io_error_text(errno));
  FileResult result;
  if (owner_only && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    result = std::unexpected(io_error_text(errno));
  if (result && fill)
    result = (*fill)(fd.get());
  if (result)
    result = full_sync(fd.get());
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(io_error_text(errno));
  }
  fd.reset();
  ::unlink(temp.c_str());  // after a successful rename the name is gone and this just fails
  return result;
}

}  // namespace

FileResult write_file_atomically(const fs::path& target, std::string_view bytes, unsigned mode) {
  const FillFile fill = [bytes](int fd) { return write_all(fd, bytes); };
  return replace_atomically(target, &fill, mode);
}

FileResult write_private_file_atomically(const fs::path& target, std::string_view bytes) {
  const FillFile fill = [bytes](int fd) { return write_all(fd, bytes); };
  return replace_atomically(target, &fill, kOwnerOnlyFileMode, /*owner_only=*/true);
}

FileResult write_file_atomically_streamed(const fs::path& target,
                                          const ByteProducer& produce,
                                          unsigned mode) {
  const FillFile fill = [&produce](int fd) {
    return produce([fd](std::string_view piece) { return write_all(fd, piece); });
  };
  return replace_atomically(target, &fill, mode);
}

FileResult create_empty_file_atomically(const fs::path& target) {
  return replace_atomically(target, nullptr, 0666);
}

std::expected<std::string, FileReadError> read_whole_file(const fs::path& path,
                                                          std::size_t max_bytes) {
  auto failed = [](bool missing, std::string text) {
    return std::unexpected(FileReadError{missing, std::move(text)});
  };
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; a regular file reads
  // the same either way, and anything else is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    return failed(error == ENOENT || error == ENOTDIR, io_error_text(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return failed(false, io_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return failed(false, std::string(kNotRegularFile));
  std::string bytes;
  if (st.st_size > 0)
    bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return failed(false, io_error_text(errno));
    if (n == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes)
      return failed(false, "文件超过 " + std::to_string(max_bytes >> 20) + " MiB");
  }
}

FileResult ensure_private_dir(const fs::path& folder) {
  if (folder.empty())
    return {};
  const auto mode = static_cast<mode_t>(kOwnerOnlyDirMode);
  if (::mkdir(folder.c_str(), mode) != 0) {
    int err = errno;
    if (err == ENOENT) {
      if (auto r = ensure_dir_all(folder.parent_path()); !r)
        return r;
      if (::mkdir(folder.c_str(), mode) != 0)
        err = errno;
      else
        err = 0;
    }
    if (err != 0 && err != EEXIST)
      return std::unexpected(io_error_text(err));
  }
  // A new folder came out narrowed by the umask, an old one of ours may be wider: both end as
  // 0700. A folder of another user (a shared one set up by an administrator) is theirs to set.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(io_error_text(errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(io_error_text(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode &&
      ::chmod(folder.c_str(), mode) != 0)
    return std::unexpected(io_error_text(errno));
  return {};
}

FileResult ensure_dir_all(const fs::path& folder) {
  // Like a recursive mkdir -p: try the folder itself first, create the parents only when it
  // is their absence that stopped it, and accept a folder that exists already.
  auto is_dir = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (folder.empty())
    return {};
  if (::mkdir(folder.c_str(), 0777) == 0)
    return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(folder))
      return {};
    return std::unexpected(io_error_text(err));
  }
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder)
    return std::unexpected(std::string("failed to create whole tree"));
  if (auto r = ensure_dir_all(parent); !r)
    return r;
  if (::mkdir(folder.c_str(), 0777) == 0)
    return {};
  err = errno;
  if (is_dir(folder))
    return {};
  return std::unexpected(io_error_text(err));
}

std::expected<fs::path, std::string> resolve_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found && found->pw_dir && *found->pw_dir)
      return fs::path(found->pw_dir);
    return std::unexpected(std::string(kNoHomeDir));
  }
}

bool check_path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileResult map_io_error_text(const std::optional<std::error_code>& error) {
  if (!error)
    return {};
  return std::unexpected(io_error_text(*error));
}

namespace {
std::optional<timespec> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return std::nullopt;
  return st.st_mtim;
}
}  // namespace

bool is_newer_by_mtime(const fs::path& a, const fs::path& b) {
  auto ta = mtime_of(a);
  if (!ta)
    return false;
  auto tb = mtime_of(b);
  if (!tb)
    return true;
  if (ta->tv_sec != tb->tv_sec)
    return ta->tv_sec > tb->tv_sec;
  return ta->tv_nsec > tb->tv_nsec;
}

}  // namespace velmora
