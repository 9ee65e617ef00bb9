// Codex's conversation data set and the backup archive that holds it with a manifest.
#pragma once

#include "core/codex_paths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Reporter;

// One member of the conversation data set.
struct ConversationFileEntry {
  std::filesystem::path path;  // absolute path inside Codex's data folder
  std::string name;            // archive entry name, "/"-separated, relative
};

struct ManifestFile {
  std::string path;
  std::uint64_t length = 0;
  std::string sha256;
};

// The archive entry "manifest.json".
struct Manifest {
  std::uint32_t format_version = 1;
  bool excludes_auth = true;
  std::string platform = "darwin";
  std::string created_at_utc;
  std::vector<ManifestFile> files;
};

// {"fileCount", "path", "size"}, keys in sorted order.
using BackupResult = nlohmann::json;

struct WrittenArchive {
  std::filesystem::path path;
  std::size_t file_count = 0;
  std::uint64_t size = 0;
  // What the user should hear about the archive beyond its success (a state database that is
  // no readable database, archived as its bytes).
  std::vector<std::string> notes;
};

// True for the entry names of Codex's per-thread databases (kCodexThreadDatabases): the
// paginated history of every thread, the threads' goals, the follow-ups queued for them, and
// the details of their turns (newer Codex builds; a database without a migration record).
// Its memories (derived from the rollouts again) and its logs (diagnostics) are no part of a
// conversation.
bool is_thread_database_entry(std::string_view name);

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kNoConversationData = "没有找到可备份的 Codex 对话数据。";
inline constexpr std::string_view kBackupProgressLabel = "备份本地对话";

// The data set: the three shared files, the per-thread databases, then every regular file under
// "sessions" and "archived_sessions". Never fails; what cannot be read is left out.
std::vector<ConversationFileEntry> collect_conversation_files(
    const std::filesystem::path& codex_home);

// Writes one archive of `files` into `backup_dir` as "{prefix}-{stamp}-{id}.zip", owner-only.
// Files are streamed: several workers deflate them side by side into part archives, whose
// compressed entries are then copied into the archive, so memory stays a few buffers whatever
// the data set. "state_5.sqlite" and the per-thread databases are each archived as a consistent
// snapshot taken through a read-only SQLite connection (rows still in its write-ahead log
// included); a file there that is no readable database is archived as its bytes, with a note in
// the result. Progress goes to
// `progress` when it is not null, one report as each file is compressed (from the compression
// workers) and one for the finished archive. The archive appears under its name complete or not
// at all.
[[nodiscard]] std::expected<WrittenArchive, std::string> write_backup_archive(
    const std::filesystem::path& codex_home,
    const std::filesystem::path& backup_dir,
    std::string_view prefix,
    const std::vector<ConversationFileEntry>& files,
    Reporter* progress);

// Backs the data set up into one archive in `backup_dir`, reporting its progress and notes.
[[nodiscard]] std::expected<BackupResult, std::string> backup_conversations(
    const std::filesystem::path& codex_home,
    const std::filesystem::path& backup_dir,
    Reporter& reporter);

// "%Y%m%dT%H%M%SZ" in UTC.
std::string format_backup_stamp(std::chrono::system_clock::time_point time);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as the value needs.
std::string format_manifest_time(std::chrono::system_clock::time_point time);
// The zip format's date and time fields of a UTC wall-clock time; years outside 1980..2107
// become 1980-01-01 00:00:00.
struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosDateTime to_dos_date_time(std::chrono::system_clock::time_point time);

nlohmann::ordered_json manifest_to_json(const Manifest& manifest);
// Pretty-printed with two spaces, no final newline.
std::string render_manifest(const Manifest& manifest);

}  // namespace velmora
