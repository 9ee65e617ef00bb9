// The two-file write: auth.json and config.toml replaced together, each through its links, and
// both put back as they were when either step fails; with the failure texts it gives.
#include "vault/codex_config.h"
#include "vault/codex_config_internal.h"

#include "util/file_helpers.h"
#include "util/unicode_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace velmora {

namespace fs = std::filesystem;

namespace codex_config_detail {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr std::string_view kDanglingLink = "它是一个链接，指向的文件夹不存在";

// --- the system's common failures in words of our own -------------------------------------

std::optional<std::string_view> common_failure_text(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return "磁盘空间已满";
    case EDQUOT:
      return "磁盘配额已用完";
    case EROFS:
      return "文件系统是只读的";
    case EACCES:
    case EPERM:
      return "没有权限";
    case ENAMETOOLONG:
      return "文件名太长";
    case ELOOP:
      return "符号链接层数太多";
    default:
      return std::nullopt;
  }
}

}  // namespace

FileBefore read_file_before(const fs::path& path) {
  FileBefore before;
  auto read = read_whole_file(path, kMaxCodexFileBytes);
  if (read) {
    before.state = FileBefore::State::read;
    before.bytes = std::move(*read);
  } else if (!read.error().missing) {
    before.state = FileBefore::State::unreadable;
    before.error = std::move(read.error().text);
  }
  return before;
}

std::expected<fs::path, std::string> resolve_link_target(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    bool missing = ::lstat(current.c_str(), &st) != 0 && errno == ENOENT;
    if (missing || !S_ISLNK(st.st_mode)) {
      // A dangling link: writing its target would first create the folders it names,
      // wherever they are.
      if (hop > 0 && missing) {
        struct stat folder {};
        fs::path parent = current.parent_path();
        if (!parent.empty() && (::stat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)))
          return std::unexpected(std::string(kDanglingLink));
      }
      return current;
    }
    std::error_code error;
    fs::path next = fs::read_symlink(current, error);
    if (error)
      return std::unexpected(io_error_text(error));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(io_error_text(ELOOP));
}

std::expected<FileBefore, std::string> read_auth_before(const fs::path& auth_path) {
  auto target = resolve_link_target(auth_path);
  if (!target)
    return std::unexpected("无法读取 auth.json（" + file_error_text(target.error()) + "）" +
                           std::string(kUnchanged));
  FileBefore before = read_file_before(*target);
  if (before.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 auth.json（" + file_error_text(before.error) + "）" +
                           std::string(kUnchanged));
  return before;
}

std::string file_error_text(std::string text) {
  constexpr std::string_view kMarker = " (os error ";
  std::size_t at = text.rfind(kMarker);
  if (at == std::string::npos || !text.ends_with(')'))
    return text;
  std::string number = text.substr(at + kMarker.size(), text.size() - 1 - at - kMarker.size());
  if (number.empty() || number.size() > 4 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return text;
  if (auto known = common_failure_text(std::stoi(number)))
    return std::string(*known);
  return text;
}

std::string folder_error_text(const fs::path& codex_home, std::string error) {
  return "无法创建 Codex 文件夹 " + to_utf8_lossy(codex_home.native()) + "（" +
         file_error_text(std::move(error)) + "）" + std::string(kUnchanged);
}

}  // namespace codex_config_detail

using namespace codex_config_detail;

std::expected<void, std::string> write_codex_files(const fs::path& auth_path,
                                                   const std::optional<std::string>& auth_bytes,
                                                   const fs::path& config_path,
                                                   std::string_view config_text) {
  auto auth_target = resolve_link_target(auth_path);
  if (!auth_target)
    return std::unexpected("无法读取 auth.json（" + file_error_text(auth_target.error()) + "）" +
                           std::string(kUnchanged));
  auto config_target = resolve_link_target(config_path);
  if (!config_target)
    return std::unexpected("无法读取 config.toml（" + file_error_text(config_target.error()) +
                           "）" + std::string(kUnchanged));
  // What was there, to put back when a write fails. A file we cannot read could not be put
  // back, so it stops everything before anything is written.
  FileBefore old_auth = read_file_before(*auth_target);
  if (old_auth.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 auth.json（" + file_error_text(old_auth.error) + "）" +
                           std::string(kUnchanged));
  FileBefore old_config = read_file_before(*config_target);
  if (old_config.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 config.toml（" + file_error_text(old_config.error) + "）" +
                           std::string(kUnchanged));

  // True when the file is as it was before.
  auto put_back = [](const fs::path& target, const FileBefore& before) {
    switch (before.state) {
      case FileBefore::State::read:
        return write_file_atomically(target, before.bytes, kOwnerOnlyFileMode).has_value();
      case FileBefore::State::absent:
        return ::unlink(target.c_str()) == 0 || errno == ENOENT;
      case FileBefore::State::unreadable:
        break;  // never delete what we could not read
    }
    return true;
  };

  FileResult result;
  std::string_view failed = kCodexAuthFile;
  bool auth_touched = false;
  if (auth_bytes) {
    result = write_file_atomically(*auth_target, *auth_bytes, kOwnerOnlyFileMode);
    auth_touched = result.has_value();
  } else if (old_auth.state == FileBefore::State::read) {
    if (::unlink(auth_target->c_str()) == 0)
      auth_touched = true;
    else if (errno != ENOENT)
      result = std::unexpected(io_error_text(errno));
  }
  if (result) {
    failed = kCodexConfigFile;
    result = write_file_atomically(*config_target, config_text, kOwnerOnlyFileMode);
  }
  if (!result) {
    // The failed write itself left its file alone (the old one stays until the rename).
    bool restored = !auth_touched || put_back(*auth_target, old_auth);
    std::string text =
        "无法写入 " + std::string(failed) + "（" + file_error_text(result.error()) + "）";
    return std::unexpected(restored ? text + std::string(kUnchanged)
                                    : text + "，auth.json 未能恢复原样。");
  }
  return result;
}

}  // namespace velmora
