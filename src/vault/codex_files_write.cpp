// The two-file write: auth.json and config.toml replaced together, each through its links, and
// both put back as they were when either step fails; with the failure texts it gives.
#include "vault/codex_config.h"
#include "vault/codex_config_internal.h"

#include "core/keychain_items.h"
#include "core/records.h"
#include "util/base64.h"
#include "util/file_helpers.h"
#include "util/json_value.h"
#include "util/unicode_text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    before.error = {.os_error = read.error().os_error, .text = std::move(read.error().text)};
  }
  return before;
}

std::expected<fs::path, FileError> resolve_link_target(const fs::path& path) {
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
          return std::unexpected(FileError{.text = std::string(kDanglingLink)});
      }
      return current;
    }
    std::error_code error;
    fs::path next = fs::read_symlink(current, error);
    if (error)
      return std::unexpected(io_error(error));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(io_error(ELOOP));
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

std::string file_error_text(const FileError& error) {
  return std::string(common_failure_text(error.os_error).value_or(error.text));
}

std::string file_error_text(const FileReadError& error) {
  return std::string(common_failure_text(error.os_error).value_or(error.text));
}

std::string folder_error_text(const fs::path& codex_home, const FileError& error) {
  return "无法创建 Codex 文件夹 " + to_utf8_lossy(codex_home.native()) + "（" +
         file_error_text(error) + "）" + std::string(kUnchanged);
}

}  // namespace codex_config_detail

using namespace codex_config_detail;

namespace {

// The two files a write replaces, through their links, and what they held.
struct CodexPairBefore {
  fs::path auth_target;
  fs::path config_target;
  FileBefore auth;
  FileBefore config;
};

// What was there, to put back when a write fails. A file we cannot read could not be put back,
// so it stops everything before anything is written.
std::expected<CodexPairBefore, std::string> read_codex_pair_before(const fs::path& auth_path,
                                                                   const fs::path& config_path) {
  auto auth_target = resolve_link_target(auth_path);
  if (!auth_target)
    return std::unexpected("无法读取 auth.json（" + file_error_text(auth_target.error()) + "）" +
                           std::string(kUnchanged));
  auto config_target = resolve_link_target(config_path);
  if (!config_target)
    return std::unexpected("无法读取 config.toml（" + file_error_text(config_target.error()) +
                           "）" + std::string(kUnchanged));
  CodexPairBefore before;
  before.auth_target = std::move(*auth_target);
  before.config_target = std::move(*config_target);
  before.auth = read_file_before(before.auth_target);
  if (before.auth.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 auth.json（" + file_error_text(before.auth.error) + "）" +
                           std::string(kUnchanged));
  before.config = read_file_before(before.config_target);
  if (before.config.state == FileBefore::State::unreadable)
    return std::unexpected("无法读取 config.toml（" + file_error_text(before.config.error) + "）" +
                           std::string(kUnchanged));
  return before;
}

std::expected<void, std::string> write_codex_pair(const CodexPairBefore& before,
                                                  const std::optional<std::string>& auth_bytes,
                                                  std::string_view config_text) {
  const fs::path& auth_target = before.auth_target;
  const FileBefore& old_auth = before.auth;

  // True when the file is as it was before.
  auto put_back = [](const fs::path& target, const FileBefore& old) {
    switch (old.state) {
      case FileBefore::State::read:
        return write_file_atomically(target, old.bytes, kOwnerOnlyFileMode).has_value();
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
    result = write_file_atomically(auth_target, *auth_bytes, kOwnerOnlyFileMode);
    auth_touched = result.has_value();
  } else if (old_auth.state == FileBefore::State::read) {
    if (::unlink(auth_target.c_str()) == 0)
      auth_touched = true;
    else if (errno != ENOENT)
      result = std::unexpected(io_error(errno));
  }
  if (result) {
    failed = kCodexConfigFile;
    result = write_file_atomically(before.config_target, config_text, kOwnerOnlyFileMode);
  }
  if (!result) {
    // The failed write itself left its file alone (the old one stays until the rename).
    bool restored = !auth_touched || put_back(auth_target, old_auth);
    std::string text =
        "无法写入 " + std::string(failed) + "（" + file_error_text(result.error()) + "）";
    return std::unexpected(restored ? text + std::string(kUnchanged)
                                    : text + "，auth.json 未能恢复原样。");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_codex_files(const fs::path& auth_path,
                                                   const std::optional<std::string>& auth_bytes,
                                                   const fs::path& config_path,
                                                   std::string_view config_text) {
  auto before = read_codex_pair_before(auth_path, config_path);
  if (!before)
    return std::unexpected(std::move(before.error()));
  return write_codex_pair(*before, auth_bytes, config_text);
}

}  // namespace velmora

namespace velmora {

using namespace codex_config_detail;

namespace {

// --- one change of both files -------------------------------------------------------------

constexpr std::string_view kChangeFile = "codex-files-change.json";

fs::path codex_change_file(const CodexUserKeep& keep) {
  return keep.record_file.parent_path() / kChangeFile;
}

// A file's folder synced, so that a removal or a rename in it lasts.
void sync_codex_change_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  (void)::fsync(fd);
  ::close(fd);
}

// Bytes (or none) as the record holds them: base64, so that any bytes and any path fit.
nlohmann::json change_stored_bytes(const std::optional<std::string>& bytes) {
  return bytes ? nlohmann::json(base64_encode(*bytes)) : nlohmann::json(nullptr);
}

std::optional<std::string> change_bytes_of(const nlohmann::json& doc, const char* name, bool& ok) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null())
    return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  auto bytes = base64_decode(it->get_ref<const std::string&>());
  ok = ok && bytes.has_value();
  return bytes;
}

struct CodexFileChange {
  fs::path path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

struct OpenCodexChange {
  CodexFileChange auth;
  CodexFileChange config;
  std::optional<CodexUserKeep::RouteFields> target;
  ChangeAfterwards afterwards;
};

std::string codex_change_error(std::string_view what, std::string_view why) {
  return std::string(what) + "（" + std::string(why) + "）";
}

std::string render_codex_change(const OpenCodexChange& change) {
  auto file = [](const CodexFileChange& f) {
    nlohmann::json doc = nlohmann::json::object();
    doc["path"] = base64_encode(f.path.native());
    doc["before"] = change_stored_bytes(f.before);
    doc["after"] = change_stored_bytes(f.after);
    return doc;
  };
  nlohmann::json doc = nlohmann::json::object();
  doc["auth"] = file(change.auth);
  doc["config"] = file(change.config);
  if (change.target) {
    doc["route"] = {{"officialMode", change.target->officialMode},
                    {"currentProfileId", change.target->currentProfileId},
                    {"lastApiProfileId", change.target->lastApiProfileId}};
  } else {
    doc["route"] = nullptr;
  }
  doc["deleteUserAuth"] = change.afterwards.delete_user_auth;
  doc["deleteUserProvider"] = change.afterwards.delete_user_provider;
  doc["record"] = change.afterwards.record
                      ? nlohmann::json::parse(render_user_values(*change.afterwards.record))
                      : nlohmann::json(nullptr);
  return compact_json(doc);
}

std::optional<OpenCodexChange> parse_codex_change(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object())
    return std::nullopt;
  bool ok = true;
  auto file = [&](const char* name) {
    CodexFileChange f;
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_object()) {
      ok = false;
      return f;
    }
    auto path = change_bytes_of(*it, "path", ok);
    ok = ok && path && !path->empty();
    f.path = path.value_or("");
    f.before = change_bytes_of(*it, "before", ok);
    f.after = change_bytes_of(*it, "after", ok);
    return f;
  };
  OpenCodexChange change;
  change.auth = file("auth");
  change.config = file("config");
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    CodexUserKeep::RouteFields fields;
    fields.officialMode = route->value("officialMode", false);
    fields.currentProfileId = route->value("currentProfileId", "");
    fields.lastApiProfileId = route->value("lastApiProfileId", "");
    change.target = fields;
  }
  change.afterwards.delete_user_auth = doc.value("deleteUserAuth", false);
  change.afterwards.delete_user_provider = doc.value("deleteUserProvider", false);
  if (auto record = doc.find("record"); record != doc.end() && record->is_object())
    change.afterwards.record = parse_user_values(*record);
  if (!ok)
    return std::nullopt;
  return change;
}

constexpr std::string_view kUnsettled = "上次未完成的 Codex 配置改动无法收尾";

// The open change; none when there is none.
std::expected<std::optional<OpenCodexChange>, std::string> read_codex_change(
    const CodexUserKeep& keep) {
  auto text = read_whole_file(codex_change_file(keep), kMaxCodexFileBytes);
  if (!text) {
    if (text.error().missing)
      return std::nullopt;
    return std::unexpected(codex_change_error(kUnsettled, file_error_text(text.error())));
  }
  auto change = parse_codex_change(*text);
  if (!change)
    return std::unexpected(codex_change_error(
        kUnsettled, to_utf8_lossy(codex_change_file(keep).native()) + " 内容已损坏"));
  return change;
}

std::expected<void, std::string> remove_codex_change(const CodexUserKeep& keep) {
  fs::path path = codex_change_file(keep);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(codex_change_error(kUnsettled, file_error_text(io_error(errno))));
  sync_codex_change_folder(path);
  return {};
}

// The file as `bytes` say (none: no file).
FileResult put_codex_file(const fs::path& path, const std::optional<std::string>& bytes) {
  if (bytes)
    return write_file_atomically(path, *bytes, kOwnerOnlyFileMode);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error(errno));
  sync_codex_change_folder(path);
  return {};
}

std::expected<void, std::string> put_both_codex_files(const OpenCodexChange& change, bool after) {
  for (const CodexFileChange* f : {&change.config, &change.auth}) {
    auto put = put_codex_file(f->path, after ? f->after : f->before);
    if (!put)
      return std::unexpected(codex_change_error(kUnsettled, file_error_text(put.error())));
  }
  return {};
}

void do_change_afterwards(const CodexUserKeep& keep, const ChangeAfterwards& afterwards) {
  if (afterwards.delete_user_auth)
    delete_keychain_item(keep.keychain, kUserAuthItem);
  if (afterwards.delete_user_provider)
    delete_keychain_item(keep.keychain, kUserProviderItem);
}

std::expected<void, std::string> finish_open_change(const CodexUserKeep& keep,
                                                    const OpenCodexChange& change) {
  do_change_afterwards(keep, change.afterwards);
  if (change.afterwards.record) {
    if (auto saved = save_user_values(keep, *change.afterwards.record); !saved)
      return saved;
  }
  return remove_codex_change(keep);
}

// The route fields of the stored vault (a vault never stored has the new vault's).
std::expected<CodexUserKeep::RouteFields, std::string> stored_vault_route_fields(
    Keychain& keychain) {
  auto bytes = read_keychain_item(keychain, kVaultItem);
  if (!bytes) {
    if (bytes.error() == kKeychainItemNotFound)
      return CodexUserKeep::RouteFields{};
    return std::unexpected(
        codex_change_error(kUnsettled, keychain_error_text(keychain, bytes.error())));
  }
  auto vault = parse_vault_state_record(std::string(bytes->begin(), bytes->end()));
  if (!vault)
    return std::unexpected(codex_change_error(kUnsettled, "钥匙串里的令牌库无法读取"));
  return CodexUserKeep::RouteFields{vault->officialMode, vault->currentProfileId,
                                    vault->lastApiProfileId};
}

}  // namespace

std::expected<void, std::string> settle_codex_change(const CodexUserKeep& keep) {
  auto open = read_codex_change(keep);
  if (!open)
    return std::unexpected(std::move(open.error()));
  if (!*open)
    return {};
  const OpenCodexChange& change = **open;
  bool forward = true;
  if (change.target) {
    auto stored = stored_vault_route_fields(keep.keychain);
    if (!stored)
      return std::unexpected(std::move(stored.error()));
    forward = *stored == *change.target;
  }
  if (auto put = put_both_codex_files(change, forward); !put)
    return put;
  if (forward)
    return finish_open_change(keep, change);
  return remove_codex_change(keep);
}

std::expected<void, std::string> finish_codex_change(const CodexUserKeep& keep) {
  auto open = read_codex_change(keep);
  if (!open)
    return std::unexpected(std::move(open.error()));
  if (!*open)
    return {};
  return finish_open_change(keep, **open);
}

std::expected<void, std::string> undo_codex_change(const CodexUserKeep& keep) {
  auto open = read_codex_change(keep);
  if (!open)
    return std::unexpected(std::move(open.error()));
  if (!*open)
    return {};
  if (auto put = put_both_codex_files(**open, false); !put)
    return put;
  return remove_codex_change(keep);
}

namespace codex_config_detail {

bool codex_files_hold(const fs::path& auth_path,
                      std::string_view auth_bytes,
                      const fs::path& config_path,
                      std::string_view config_text) {
  auto holds = [](const fs::path& path, std::string_view bytes) {
    auto target = resolve_link_target(path);
    if (!target)
      return false;
    struct stat info {};
    if (::stat(target->c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 07777) != kOwnerOnlyFileMode ||
        static_cast<std::uint64_t>(info.st_size) != bytes.size())
      return false;
    FileBefore before = read_file_before(*target);
    return before.state == FileBefore::State::read && before.bytes == bytes;
  };
  return holds(auth_path, auth_bytes) && holds(config_path, config_text);
}

std::expected<void, std::string> write_codex_files_as_one_change(
    const CodexUserKeep& keep,
    const fs::path& auth_path,
    const std::optional<std::string>& auth_bytes,
    const fs::path& config_path,
    std::string_view config_text,
    const ChangeAfterwards& afterwards) {
  // Read once: the change records what the write puts back when it fails.
  auto before = read_codex_pair_before(auth_path, config_path);
  if (!before)
    return std::unexpected(std::move(before.error()));
  auto held = [](const FileBefore& file) -> std::optional<std::string> {
    if (file.state == FileBefore::State::read)
      return file.bytes;
    return std::nullopt;
  };
  OpenCodexChange change;
  change.auth = {before->auth_target, held(before->auth), auth_bytes};
  change.config = {before->config_target, held(before->config), std::string(config_text)};
  change.target = keep.target;
  change.afterwards = afterwards;
  if (auto recorded =
          write_private_file_atomically(codex_change_file(keep), render_codex_change(change));
      !recorded)
    return std::unexpected("无法记录这次对 Codex 配置的改动（" + file_error_text(recorded.error()) +
                           "）" + std::string(kUnchanged));
  auto written = write_codex_pair(*before, auth_bytes, config_text);
  if (!written) {
    // The write put both files back itself; the record goes, or the next start puts them back.
    if (keep.target)
      (void)undo_codex_change(keep);
    else if (put_both_codex_files(change, false))
      (void)remove_codex_change(keep);
    return written;
  }
  if (!keep.target)
    (void)finish_open_change(keep, change);  // what is left of it is done at the next settle
  return {};
}

}  // namespace codex_config_detail

}  // namespace velmora
