// What the restore's files share among themselves and export no further: restore.cpp (the
// routine), restore_state_database.cpp, restore_thread_data.cpp and restore_extract.cpp. Include
// it only there.
#pragma once

#include "conversations/backup_archive.h"
#include "conversations/restore.h"
#include "util/file_helpers.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class BackupArchiveReader;

namespace detail {

// Codex's record of the migrations its schema went through: it describes the live file, and a
// newer Codex's rows would make the live database claim migrations it never ran.
inline constexpr std::string_view kMigrationsTable = "_sqlx_migrations";

// Removes the merge's copy of a backup database at `path` and the side files SQLite may have
// left beside it ("-wal", "-shm", "-journal"); a file already gone, or one that cannot be
// removed, is passed over in silence.
void remove_temporary_database(const std::filesystem::path& path);

// The columns of `table` that the live database ("main") and the attached backup ("backupdb")
// both have, in live order (see retain_shared_columns); none when either lacks the table.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> shared_table_columns(
    SqliteConnection& connection,
    const std::string& table);

// The quoted names of `columns` joined by commas, as an INSERT's column list and its SELECT's.
std::string sql_column_list(const std::vector<std::string>& columns);

// "无法写入恢复的文件 {path}：{why}".
std::string write_failed_text(const std::string& path, const std::string& why);

// Streams one listed file from the archive into its target: inflated, hashed and written to a
// temporary file beside the target, which replaces the target only once the bytes proved to be
// the listed ones. A write that fails is framed by write_failed_text; the reader's own error
// (a missing entry, a wrong digest) is passed on as it is.
[[nodiscard]] std::expected<void, std::string> extract_listed_file(
    BackupArchiveReader& reader,
    const ManifestFile& file,
    const std::filesystem::path& target,
    unsigned mode = 0666);

// Restores missing files side by side while the restore goes on through the manifest: each
// worker reads the archive with a reader of its own and writes each file as a stream. The error
// reported is the one of the earliest file that failed, by the order given to extract().
class FileExtractors {
 public:
  // Up to `threads` workers; fewer when readers or threads cannot be had. With none, extract()
  // restores each file in place before it returns.
  FileExtractors(const std::filesystem::path& archive, std::size_t threads);
  // Lets the queued files end, then stops the workers.
  ~FileExtractors();
  FileExtractors(const FileExtractors&) = delete;
  FileExtractors& operator=(const FileExtractors&) = delete;

  // Queues `file` (which must outlive the extraction) to be written to `target`; `order` is its
  // place in the manifest.
  void extract(std::size_t order, const ManifestFile& file, std::filesystem::path target);
  // Whether a file has failed so far.
  bool failed();
  // Waits until every queued file has been restored; the earliest failure's text, if any.
  std::optional<std::string> drain();

  // How many workers a restore of `files` files uses: one per core, at most 8, at most one per
  // file.
  static std::size_t workers_for(std::size_t files);

 private:
  class Pool;
  std::unique_ptr<Pool> pool_;
};

// The copies of the backup's databases that a restore merges, each beside its live file
// ("{stem}.backup-{uuid}.sqlite", see is_database_copy_name): made before anything of Codex's
// is written, and removed with any side file of theirs when this goes away.
class DatabaseCopies {
 public:
  DatabaseCopies() = default;
  ~DatabaseCopies();
  DatabaseCopies(const DatabaseCopies&) = delete;
  DatabaseCopies& operator=(const DatabaseCopies&) = delete;

  // The path of a new copy of the database at `live`, removed with the others.
  std::filesystem::path add(const std::filesystem::path& live);

 private:
  std::vector<std::filesystem::path> paths_;
};

// The SQLite URI that opens the merge's own copy of a backup database as a file that nothing
// else writes: no lock is taken and no journal, write-ahead log or shared-memory file is made
// beside it.
std::string database_copy_uri(const std::filesystem::path& copy);

// Whether the database at `path` (a merge's copy when `copy`) can be merged: none when SQLite
// reads every page of it, the reason when it is no database or a damaged one. A read that
// fails is an error, never "damaged": a verdict of damage stands only when a second reading
// gives it again.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> check_database_file(
    const std::filesystem::path& path,
    bool copy);

// A database that the backup lists and whose live file exists: merged from its copy, unless
// one of the two is no readable database (then `left_alone` holds the note for the user).
struct PreparedDatabase {
  const ManifestFile* file = nullptr;
  std::filesystem::path live;
  std::filesystem::path copy;
  std::optional<std::string> left_alone;
};

// What a restore merges, decided before it writes anything.
struct PreparedMerges {
  // The state database, when the backup lists one and the live one exists.
  std::optional<PreparedDatabase> state;
  // The per-thread databases whose live files exist.
  std::vector<PreparedDatabase> thread_databases;
  // The ids of the backup's threads that the live state database lacks (every thread of the
  // backup's when there is no live one).
  std::vector<std::string> threads_brought_in;
};

// Copies each listed database whose live file exists (and the state database in any case, to
// read its threads) out of the archive into `copies`, and checks both sides of each merge.
// Errors: "合并 {path} 失败：{why}".
[[nodiscard]] std::expected<PreparedMerges, std::string> prepare_database_merges(
    const std::filesystem::path& codex_home,
    const std::filesystem::path& archive,
    const Manifest& manifest,
    DatabaseCopies& copies);

// Inserts the rows of the backup's state database (its copy, checked) that the live one lacks,
// table by table; every failure is an error.
[[nodiscard]] std::expected<DatabaseMerge, std::string> merge_prepared_state_database(
    const PreparedDatabase& database);

// The thread of a listed rollout ("sessions/…" or "archived_sessions/…"); none for another path
// or a file name without a thread id.
std::optional<std::string> restored_rollout_thread(std::string_view path);

// What the restore did to the per-thread data of the threads it brings back.
struct ThreadDataRestore {
  // Rows merged into the live per-thread databases.
  std::uint64_t inserted = 0;
  // The threads whose live history was dropped for Codex to build again from the rollout.
  std::set<std::string> history_reset;
  // The texts that tell the user of a per-thread database left alone.
  std::vector<std::string> notes;
};

// The last step of a restore, once every file is in place. For each thread of `brought_back`
// (the threads this restore brings back, those of an earlier run cut short included), the rows
// of each prepared per-thread database are merged from the backup's copy. Then the history and
// the turn details of each of them (of every thread when `history_written_whole`) are checked
// against its rollout as it now is: the file its state row names, else the listed one in
// `listed_rollouts`. A database left alone is not touched. Errors: "合并 {path} 失败：{why}",
// "检查 {database} 失败：{why}".
[[nodiscard]] std::expected<ThreadDataRestore, std::string> restore_thread_data(
    const std::filesystem::path& codex_home,
    const std::set<std::string>& brought_back,
    const std::map<std::string, std::vector<std::filesystem::path>>& listed_rollouts,
    const std::vector<PreparedDatabase>& databases,
    bool history_written_whole);

}  // namespace detail

}  // namespace velmora
