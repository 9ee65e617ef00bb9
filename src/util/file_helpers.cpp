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
#include <mutex>
#include <optional>
#include <set>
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

FileError io_error(int error_number) {
  return FileError{.os_error = error_number, .text = io_error_text(error_number)};
}

FileError io_error(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return io_error(error.value());
  return FileError{.text = error.message()};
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

// The name a target's temporary files are made under: ".NAME.velmora-UUID.tmp".
std::string temp_name_stem(const TargetParts& parts) {
  std::string name = parts.name.string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
    name = "data";
  return name;
}

constexpr std::string_view kTempMark = ".velmora-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidTextLength = 36;

fs::path temp_path_for(const TargetParts& parts) {
  return parts.parent / ("." + temp_name_stem(parts) + std::string(kTempMark) + new_uuid_text() +
                         std::string(kTempSuffix));
}

// The target's name in a temporary file's name, when the name is one of the atomic writes'
// temporary files (its target's name may then be empty).
std::optional<std::string_view> temp_name_target(std::string_view name) {
  if (name.size() < 1 + kTempMark.size() + kUuidTextLength + kTempSuffix.size() ||
      !name.starts_with('.') || !name.ends_with(kTempSuffix))
    return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  if (!is_uuid_text(name.substr(name.size() - kUuidTextLength)))
    return std::nullopt;
  name.remove_suffix(kUuidTextLength);
  if (!name.ends_with(kTempMark))
    return std::nullopt;
  name.remove_suffix(kTempMark.size());
  return name;
}

// True for a name this file's atomic writes give their temporary files, of any target when
// `stem` is empty, else of that target only.
bool is_own_temp_name(std::string_view name, std::string_view stem) {
  auto target = temp_name_target(name);
  return target && !target->empty() && (stem.empty() || *target == stem);
}

FileResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0)
      return std::unexpected(FileError{.text = "failed to write whole buffer"});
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
    return std::unexpected(io_error(errno));
  }
}

// The temporary files this process is writing now: another write of the same target that
// sweeps the folder meanwhile leaves them alone.
class TempFilesInFlight {
 public:
  void add(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path.filename().string());
  }
  void remove(const fs::path& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path.filename().string());
  }
  bool contains(const std::string& name) {
    std::lock_guard lock(mutex_);
    return paths_.contains(name);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

TempFilesInFlight& temp_files_in_flight() {
  static TempFilesInFlight files;
  return files;
}

// Syncs a folder, so that a rename into it lasts a power cut.
FileResult sync_folder(const fs::path& folder) {
  const fs::path path = folder.empty() ? fs::path(".") : folder;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(io_error(errno));
  return full_sync(fd.get());
}

// Removes the temporary files that earlier writes of `stem` (every target when empty) left in
// `folder` when they were cut short. Only regular files of this user that carry the exact name
// of one of ours are touched; a folder that cannot be read is an error.
std::expected<std::size_t, FileError> remove_temp_files(const fs::path& folder,
                                                        std::string_view stem) {
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return 0;
    return std::unexpected(io_error(ec));
  }
  std::size_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_own_temp_name(name, stem) || temp_files_in_flight().contains(name))
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return std::unexpected(io_error(errno));
    }
  }
  if (ec)
    return std::unexpected(io_error(ec));
  return removed;
}

using FillFile = std::function<FileResult(int fd)>;

// `owner_only`: the folder is made owner-only and the file gets exactly `mode`, not `mode`
// narrowed by the umask. `sweep_stale`: the temporary files that earlier writes of the same
// target left when they were cut short are removed first.
FileResult replace_atomically(const fs::path& target,
                              const FillFile* fill,
                              unsigned mode,
                              bool owner_only = false,
                              bool sweep_stale = true) {
  auto parts = split_target(target);
  if (!parts)
    return std::unexpected(FileError{.text = std::string(kInvalidFilePath)});
  if (auto r = owner_only ? ensure_private_dir(parts->parent) : ensure_dir_all(parts->parent); !r)
    return r;
  if (sweep_stale) {
    if (auto swept = remove_temp_files(parts->parent, temp_name_stem(*parts)); !swept)
      return std::unexpected(std::move(swept.error()));
  }
  fs::path temp = temp_path_for(*parts);
  temp_files_in_flight().add(temp);
  struct Forget {
    const fs::path& temp;
    ~Forget() { temp_files_in_flight().remove(temp); }
  } forget{temp};
  UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd)
    return std::unexpected(io_error(errno));
  FileResult result;
  if (owner_only && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    result = std::unexpected(io_error(errno));
  if (result && fill)
    result = (*fill)(fd.get());
  if (result)
    result = full_sync(fd.get());
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = std::unexpected(io_error(errno));
  }
  fd.reset();
  if (!result) {
    ::unlink(temp.c_str());
    return result;
  }
  // The rename lasts only once the folder that holds the new name is on disk too. Should that
  // sync fail, the new file is in place but may not outlive a power cut: the write failed.
  return sync_folder(parts->parent);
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
  // Streamed writes fill folders of many files (a restore's rollouts): the caller sweeps each
  // folder once (remove_stale_temp_files) instead of every write listing it again.
  return replace_atomically(target, &fill, mode, /*owner_only=*/false, /*sweep_stale=*/false);
}

std::expected<std::size_t, FileError> remove_stale_temp_files(const fs::path& folder) {
  return remove_temp_files(folder, {});
}

bool is_atomic_write_temp_name(std::string_view name) {
  return temp_name_target(name).has_value();
}

FileResult create_empty_file_atomically(const fs::path& target) {
  return replace_atomically(target, nullptr, 0666);
}

std::expected<std::string, FileReadError> read_whole_file(const fs::path& path,
                                                          std::size_t max_bytes) {
  auto failed = [](bool missing, FileError error) {
    return std::unexpected(FileReadError{
        .missing = missing, .os_error = error.os_error, .text = std::move(error.text)});
  };
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer; a regular file reads
  // the same either way, and anything else is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    return failed(error == ENOENT || error == ENOTDIR, io_error(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return failed(false, io_error(errno));
  if (!S_ISREG(st.st_mode))
    return failed(false, FileError{.text = std::string(kNotRegularFile)});
  std::string bytes;
  if (st.st_size > 0)
    bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return failed(false, io_error(errno));
    if (n == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes)
      return failed(false,
                    FileError{.text = "文件超过 " + std::to_string(max_bytes >> 20) + " MiB"});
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
      return std::unexpected(io_error(err));
  }
  // A new folder came out narrowed by the umask, an old one of ours may be wider: both end as
  // 0700. A folder of another user (a shared one set up by an administrator) is theirs to set.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(io_error(errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(io_error(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode &&
      ::chmod(folder.c_str(), mode) != 0)
    return std::unexpected(io_error(errno));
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
    return std::unexpected(io_error(err));
  }
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder)
    return std::unexpected(FileError{.text = "failed to create whole tree"});
  if (auto r = ensure_dir_all(parent); !r)
    return r;
  if (::mkdir(folder.c_str(), 0777) == 0)
    return {};
  err = errno;
  if (is_dir(folder))
    return {};
  return std::unexpected(io_error(err));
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
  return std::unexpected(io_error(*error));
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
