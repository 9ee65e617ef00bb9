// Choosing the newest backup archive and checking it completely against its manifest.
#pragma once

#include "conversations/backup_archive.h"
#include "util/zip_archive.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct ValidatedBackup {
  Manifest manifest;
  // The verified bytes of the listed texts that a restore merges with the live ones in memory
  // (session_index.jsonl, .codex-global-state.json). Every other listed file, the state database
  // included, was checked as a stream and is read again from the archive when it is restored.
  std::map<std::string, std::string> merged_files;
};

inline constexpr std::string_view kManifestMissing = "备份缺少 manifest.json。";
inline constexpr std::string_view kInvalidBackupFormat = "备份格式无效。";
inline constexpr std::string_view kDisallowedBackupPath = "备份包含不允许的路径。";
inline constexpr std::string_view kBackupFileMissingPrefix = "备份缺少文件：";
inline constexpr std::string_view kBackupChecksumPrefix = "备份校验失败：";
// The largest manifest read: 64 MiB, room for several hundred thousand listed files.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;
inline constexpr std::string_view kManifestTooLarge = "备份的 manifest.json 过大（超过 64 MiB）。";
inline constexpr std::string_view kDuplicateBackupPathPrefix = "备份重复列出同一文件：";
// The largest merged files a backup may list. The state database is merged as a file; the two
// texts are held and merged in memory, which takes a few times their size, so their limits keep
// a restore within a small fraction of the memory it may use. Codex's global state is a few KB,
// and its session index takes a line of about 200 bytes per thread.
inline constexpr std::uint64_t kMaxMergedDatabaseBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxGlobalStateBytes = 4ull << 20;
inline constexpr std::uint64_t kMaxSessionIndexBytes = 16ull << 20;

// True for the three shared files, the per-thread databases and anything under "sessions/" or
// "archived_sessions/". A
// backslash is never allowed: the backup writes "/" only, and a "\" would become part of a
// file name here.
bool is_allowed_backup_entry(std::string_view path);

// True for the files that a restore merges with the live ones instead of writing them.
bool is_merged_backup_entry(std::string_view path);

// True for the merged texts (the session index and the global state), whose verified bytes the
// validation keeps (ValidatedBackup::merged_files) and the restore merges from its memory.
bool is_held_backup_entry(std::string_view path);

// The path with empty and "." components dropped: two listed paths with the same form name
// the same file.
std::string canonical_backup_path(std::string_view path);

// A backup archive opened for reading its listed files as streams.
class BackupArchiveReader {
 public:
  BackupArchiveReader() = default;
  BackupArchiveReader(const BackupArchiveReader&) = delete;
  BackupArchiveReader& operator=(const BackupArchiveReader&) = delete;

  // Opens the file, then reads it as a zip archive; the error is framed for the user.
  [[nodiscard]] std::expected<void, std::string> open(const std::filesystem::path& path);

  // Inflates the entry named exactly `file.path` piece by piece into `sink`, hashing it on the
  // way and never reading past `file.length` plus one byte; fails when it is missing, cannot
  // be read, or is not the file the manifest lists. The sink's own error is passed on as it is.
  [[nodiscard]] std::expected<void, std::string> read_listed(
      const ManifestFile& file,
      const std::function<std::expected<void, std::string>(std::string_view)>& sink);

  // The entry named exactly `name`, read whole up to `limit` plus one byte: none when there is
  // no such entry or it cannot be opened, else its bytes or the read error's text.
  std::optional<std::expected<std::string, std::string>> read_entry(const std::string& name,
                                                                    std::uint64_t limit);

  // The uncompressed size the central directory declares for `name`, when known.
  std::optional<std::uint64_t> declared_size(const std::string& name);

 private:
  ZipArchive archive_;
  std::unique_ptr<char[]> buffer_;
};

// The manifest's text as a Manifest (object or array form), or the reader's error text.
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// Checks the archive: the manifest, then every listed file's length and SHA-256, several files
// side by side. `on_checked`, when given, hears how many of the listed files have been checked
// of how many, from the checking threads, one call at a time.
[[nodiscard]] std::expected<ValidatedBackup, std::string> validate_backup_archive(
    const std::filesystem::path& archive,
    const std::function<void(std::size_t checked, std::size_t total)>& on_checked = {});

}  // namespace velmora
