// The backup folder's own routines: the folder itself (owner-only), the names of the archives
// in it and the choice of the newest, and the scratch files a backup leaves there while it runs.
// The backup's writer, its validation and the restore all stand on them.
#pragma once

#include "util/regex.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The archives a backup writes ("{prefix}-{stamp}-{id}.zip") and that a restore chooses among;
// the restore's safety backups carry another prefix and are never chosen.
inline constexpr std::string_view kBackupPrefix = "velmora-conversations";
inline constexpr std::string_view kBackupNamePattern =
    R"((?i)^velmora-conversations-\d{8}T\d{6}Z-[a-f0-9-]+\.zip$)";
inline constexpr std::string_view kNoBackupFound = "没有找到可恢复的对话备份。";

// Creates the backup folder when missing and makes it owner-only (0700).
[[nodiscard]] std::expected<void, std::string> ensure_backup_folder(
    const std::filesystem::path& backup_dir);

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
[[nodiscard]] std::expected<std::filesystem::path, std::string> choose_backup_archive(
    const std::filesystem::path& backup_dir);

// The kinds of the backup's own scratch files in the backup folder, each made as
// ".{kind}-{uuid}{extension}": a database's snapshot, a compression worker's part archive and
// the archive being assembled.
inline constexpr std::string_view kBackupSnapshotScratch = "velmora-snapshot";
inline constexpr std::string_view kBackupPartScratch = "velmora-part";
inline constexpr std::string_view kBackupArchiveScratch = "velmora-archive";
inline constexpr std::string_view kBackupScratchKinds[] = {
    kBackupSnapshotScratch, kBackupPartScratch, kBackupArchiveScratch};

// True for the names of the backup's own scratch files in the backup folder
// (".velmora-{snapshot,part,archive}-{uuid}.{sqlite,zip}", with the zip library's temporary
// suffix or SQLite's journal suffixes).
bool is_backup_scratch_name(std::string_view name);

// Removes the scratch files that a backup cut short (killed, or the machine stopped) left in
// the backup folder: hidden files of ours only, never an archive or anything of Codex's.
void remove_stale_backup_scratch(const std::filesystem::path& backup_dir);

}  // namespace velmora
