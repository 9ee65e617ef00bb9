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
std::expected<std::vector<std::string>, std::string> shared_table_columns(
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
FileResult extract_listed_file(BackupArchiveReader& reader,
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

// The merge of the backup's state database listed as `file` in `archive` into `live_db`, the
// backup's database streamed from the archive into the merge's copy beside the live file, so
// that it is never held in memory whatever its size. Otherwise as merge_state_database.
std::expected<DatabaseMerge, std::string> merge_listed_state_database(
    const std::filesystem::path& live_db,
    const std::filesystem::path& archive,
    const ManifestFile& file);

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

// The last step of a restore, once every file is in place. The threads brought back are those
// whose rollout the restore wrote (`restored_rollouts`, the files by thread) and those the state
// merge brought in (`threads_brought_in`: none when the state database was not merged, every
// thread of the live one when it was written whole). For them, the rows of each per-thread
// database in `deferred_databases` (listed files whose live file exists) are merged from the
// archive; none is touched when no thread comes back. Then the history of each thread brought
// back (of every thread when `history_written_whole`) is checked against its rollout as it now
// is. Errors: "合并 {path} 失败：{why}", "检查 thread_history_1.sqlite 失败：{why}".
std::expected<ThreadDataRestore, std::string> restore_thread_data(
    const std::filesystem::path& codex_home,
    const std::filesystem::path& archive,
    const std::optional<std::optional<std::vector<std::string>>>& threads_brought_in,
    const std::map<std::string, std::vector<std::filesystem::path>>& restored_rollouts,
    std::vector<const ManifestFile*> deferred_databases,
    bool history_written_whole);

}  // namespace detail

}  // namespace velmora
