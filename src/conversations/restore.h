// Restoring the newest backup archive into Codex's data folder without taking anything away:
// missing files are written, the state database, the session index and the global state are
// merged.
#pragma once

#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora {

class Reporter;

// {"backup", "restored", "safetyBackup", "skipped"}, keys in sorted order.
using RestoreResult = nlohmann::json;

inline constexpr std::string_view kSafetyBackupPrefix = "velmora-safety-before-restore";
inline constexpr std::string_view kRestoreProgressLabel = "恢复本地对话";
inline constexpr std::string_view kRestorePathNotAllowed = "恢复路径不在允许范围内。";
inline constexpr std::string_view kRestorePathEscapes = "恢复路径越界。";

[[nodiscard]] std::expected<RestoreResult, std::string> restore_conversations(
    const std::filesystem::path& codex_home,
    const std::filesystem::path& backup_dir,
    Reporter& reporter);

// The live columns, in live order, that the backup table also has (exact comparison).
std::vector<std::string> retain_shared_columns(const std::vector<std::string>& live,
                                               const std::unordered_set<std::string>& backup);

// What the state-database merge did.
struct DatabaseMerge {
  std::int64_t inserted = 0;
  // The ids of the backup's threads that the live threads table lacked before the merge: the
  // threads that the merge brings in.
  std::vector<std::string> brought_in;
  // Backup rows, by table, that are neither in the live table (by any of its keys) nor could be
  // inserted into it: a constraint other than a key refused them, such as a live NOT NULL column
  // without default that the backup has no value for.
  std::map<std::string, std::int64_t> refused;
  // Set, with the reason, when the live database or the backup's copy is no readable database:
  // nothing was merged and the live file was left as it was.
  std::optional<std::string> left_alone;
};

// Inserts the backup database's rows that the live one lacks, table by table; Codex's own
// migration record ("_sqlx_migrations") is never merged, as it describes the live schema.
[[nodiscard]] std::expected<DatabaseMerge, std::string> merge_state_database(
    const std::filesystem::path& live_db,
    std::string_view backup_bytes);

// Points the rollout path of each of `threads` (every thread when none are named) that lies in
// another data folder, such as the same folder under another home, at the same relative file
// ("sessions/…", "archived_sessions/…") in `codex_home`, where that file is; returns how many
// rows were changed.
[[nodiscard]] std::expected<std::size_t, std::string> repoint_rollout_paths(
    const std::filesystem::path& codex_home,
    const std::optional<std::vector<std::string>>& threads);

// What the merge of one per-thread database did.
struct ThreadDataMerge {
  std::int64_t inserted = 0;
  // The threads whose live history rows were dropped as they did not describe the rollout.
  std::set<std::string> history_reset;
};

// Merges the rows of `threads` from `backup_copy` (the merge's own copy of a per-thread
// database of Codex's, such as its history, goals, queue or turn details; both files readable
// databases) into `live_db`, table by table: the tables with a "thread_id" column (never
// Codex's migration record, where there is one), and the "turns" that name their thread in
// "rollout" with their "facts". In the history database, a thread whose live rows do not
// describe its rollout (named in `rollouts`) first loses them, so that the backup's rows come in
// instead.
[[nodiscard]] std::expected<ThreadDataMerge, std::string> merge_thread_database(
    const std::filesystem::path& live_db,
    const std::filesystem::path& backup_copy,
    const std::set<std::string>& threads,
    const std::map<std::string, std::filesystem::path>& rollouts);

// Drops the live history rows (every table of thread_history_1.sqlite with a "thread_id"
// column) of each thread in `rollouts` whose history does not describe that rollout: a
// projection offset or a turn beyond the file's end, or a turn the file does not hold. Codex
// builds them again from the rollout. Returns the threads dropped.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> reset_stale_thread_history(
    const std::filesystem::path& codex_home,
    const std::map<std::string, std::filesystem::path>& rollouts);

// Drops the live turn details (turn_metadata_1.sqlite: the "turns" of each thread in `rollouts`
// that its rollout does not hold, and their "facts"); Codex does not make them again. Returns
// how many turns were dropped.
[[nodiscard]] std::expected<std::int64_t, std::string> reset_stale_turn_details(
    const std::filesystem::path& codex_home,
    const std::map<std::string, std::filesystem::path>& rollouts);

// The texts that tell the user what the merge could not do; none when it did everything.
std::vector<std::string> describe_database_merge(const DatabaseMerge& merge);

// Scratch files that an earlier restore, cut short, left in Codex's data folder: atomic-write
// temporaries in the rollout folders and the merge's copies of the backup's state database
// ("state_5.backup-{uuid}.sqlite") beside the live one.
void remove_stale_temporary_files(const std::filesystem::path& codex_home);

// The lines of `backup_text` that `live_text` lacks, appended; none when nothing is new. A line
// naming a thread is kept only when the live file has no entry for that thread whose
// "updated_at" is as new or newer (Codex takes an id's last line, so an older one would bring
// back an old name). Ids are compared as Codex reads them, as UUIDs: in any letter case and any
// of the spellings a UUID parser accepts.
struct LineMerge {
  std::string text;
  std::size_t added = 0;
};
LineMerge merge_session_index(std::string_view live_text, std::string_view backup_text);

// The backup's keys (and, one level deep, the keys of shared object values) that the live
// object lacks; none when either text is not a JSON object or nothing is new. Every value is
// written back exactly as its file held it (numbers beyond double precision, "-0", escapes);
// only an object that gains keys is written anew around its members. Text nested deeper than
// kMaxJsonDepth is an error.
struct KeyMerge {
  std::string text;
  std::size_t added = 0;
};
[[nodiscard]] std::expected<KeyMerge, std::string> merge_global_state(std::string_view live_text,
                                                                      std::string_view backup_text);

}  // namespace velmora
