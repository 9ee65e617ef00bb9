// Choosing the newest backup archive and checking it completely against its manifest.
#pragma once

#include "conversations/backup_archive.h"
#include "util/regex.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct ValidatedBackup {
  Manifest manifest;
  // Every listed path with its entry's verified bytes.
  std::map<std::string, std::string> files;
};

inline constexpr std::string_view kBackupNamePattern =
    R"((?i)^velmora-conversations-\d{8}T\d{6}Z-[a-f0-9-]+\.zip$)";
inline constexpr std::string_view kNoBackupFound = "没有找到可恢复的对话备份。";
inline constexpr std::string_view kManifestMissing = "备份缺少 manifest.json。";
inline constexpr std::string_view kInvalidBackupFormat = "备份格式无效。";
inline constexpr std::string_view kDisallowedBackupPath = "备份包含不允许的路径。";
inline constexpr std::string_view kBackupFileMissingPrefix = "备份缺少文件：";
inline constexpr std::string_view kBackupChecksumPrefix = "备份校验失败：";
// The largest manifest read: 64 MiB, room for several hundred thousand listed files.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;
inline constexpr std::string_view kManifestTooLarge = "备份的 manifest.json 过大（超过 64 MiB）。";

// The compiled backup name pattern (Unicode-aware, whole name, case-insensitive).
class BackupNamePattern {
 public:
  BackupNamePattern();
  bool matches(std::string_view file_name) const;

 private:
  Regex regex_;
};

// The next entry of the listing that is a backup candidate: a valid UTF-8 name matching the
// pattern, a regular file itself (not a link). Entries that cannot be read are skipped.
std::optional<std::filesystem::path> next_backup_candidate(std::filesystem::directory_iterator& it,
                                                           const BackupNamePattern& pattern);

// The newest candidate of the backup folder (created when missing), by modification time.
std::expected<std::filesystem::path, std::string> choose_backup_archive(
    const std::filesystem::path& backup_dir);

// True for the three shared files and anything under "sessions/" or "archived_sessions/"
// ("\" read as "/" for the test).
bool is_allowed_backup_entry(std::string_view path);

// The manifest's text as a Manifest (object or array form), or the reader's error text.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

std::expected<ValidatedBackup, std::string> validate_backup_archive(
    const std::filesystem::path& archive);

}  // namespace velmora
