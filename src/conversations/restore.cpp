#include "conversations/restore.h"

#include "conversations/backup_archive.h"
#include "conversations/backup_validation.h"
#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "core/reporter.h"
#include "util/file_helpers.h"
#include "util/hex.h"
#include "util/unicode_text.h"
#include "util/uuid_text.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A path that would leave Codex's data folder: absolute, rooted, or with a ".." component.
bool escapes_data_folder(std::string_view path) {
  if (path.starts_with("/"))
    return true;
  fs::path p{std::string(path)};
  if (p.has_root_path())
    return true;
  for (const auto& component : p) {
    if (component == "..")
      return true;
  }
  return false;
}

// The live file as strict UTF-8 text.
std::expected<std::string, std::string> read_live_text(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error().text));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

void remove_temporary_database(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  // SQLite's side files of the attached copy, should a journal have been left behind.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    fs::remove(fs::path(path.native() + suffix), ignored);
}

// Codex's record of the migrations its schema went through: it describes the live file, and a
// newer Codex's rows would make the live database claim migrations it never ran.
constexpr std::string_view kMigrationsTable = "_sqlx_migrations";

// One unique key of a live table: its columns and, for each, the collation it compares with.
struct TableKey {
  std::vector<std::pair<std::string, std::string>> columns;
};

// The live table's unique keys (its primary key and every unique index that is not partial or
// on expressions).
std::expected<std::vector<TableKey>, std::string> list_table_keys(SqliteConnection& connection,
                                                                  const std::string& table) {
  std::vector<TableKey> keys;
  bool primary_key_index = false;
  auto indexes = connection.prepare("PRAGMA main.index_list(" + quote_sql_identifier(table) + ")");
  if (!indexes)
    return std::unexpected(indexes.error());
  std::vector<std::string> unique;
  for (;;) {
    auto row = indexes->step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      break;
    // seq, name, unique, origin, partial
    auto name = indexes->column_text(1);
    auto origin = indexes->column_text(3);
    if (origin && *origin == "pk")
      primary_key_index = true;
    if (name && indexes->column_int64(2) == 1 && indexes->column_int64(4) == 0)
      unique.push_back(std::move(*name));
  }
  indexes = SqliteStatement();
  for (const auto& index : unique) {
    auto info = connection.prepare("PRAGMA main.index_xinfo(" + quote_sql_identifier(index) + ")");
    if (!info)
      return std::unexpected(info.error());
    TableKey key;
    bool usable = true;
    for (;;) {
      auto row = info->step();
      if (!row)
        return std::unexpected(row.error());
      if (!*row)
        break;
      // seqno, cid, name, desc, coll, key
      if (info->column_int64(5) != 1)
        continue;
      auto column = info->column_text(2);
      if (info->column_int64(1) < 0 || !column) {
        usable = false;
        continue;
      }
      key.columns.emplace_back(std::move(*column), info->column_text(4).value_or("BINARY"));
    }
    if (usable && !key.columns.empty())
      keys.push_back(std::move(key));
  }
  // An INTEGER PRIMARY KEY is the rowid itself and has no index of its own.
  if (!primary_key_index) {
    auto info = connection.prepare("PRAGMA main.table_info(" + quote_sql_identifier(table) + ")");
    if (!info)
      return std::unexpected(info.error());
    TableKey key;
    for (;;) {
      auto row = info->step();
      if (!row)
        return std::unexpected(row.error());
      if (!*row)
        break;
      auto column = info->column_text(1);
      if (column && info->column_int64(5) > 0)
        key.columns.emplace_back(std::move(*column), "BINARY");
    }
    if (!key.columns.empty())
      keys.push_back(std::move(key));
  }
  return keys;
}

// The backup rows that have no live twin by any key the two tables share, after the insert:
// the rows that the insert refused for another reason. A table without such a key received
// every row it could take, so the refused ones are those the insert did not count.
std::expected<std::int64_t, std::string> count_refused_rows(SqliteConnection& connection,
                                                            const std::string& table,
                                                            const std::vector<std::string>& shared,
                                                            std::int64_t inserted) {
  auto keys = list_table_keys(connection, table);
  if (!keys)
    return std::unexpected(keys.error());
  const std::string name = quote_sql_identifier(table);
  std::string sql = "SELECT count(*) FROM backupdb." + name + " AS b";
  std::string conditions;
  for (const auto& key : *keys) {
    const bool all_shared = std::ranges::all_of(key.columns, [&](const auto& column) {
      return std::ranges::find(shared, column.first) != shared.end();
    });
    if (!all_shared)
      continue;
    std::string match;
    for (const auto& [column, collation] : key.columns) {
      if (!match.empty())
        match += " AND ";
      const std::string quoted = quote_sql_identifier(column);
      match += "l." + quoted + " = b." + quoted + " COLLATE " + quote_sql_identifier(collation);
    }
    conditions += (conditions.empty() ? " WHERE " : " AND ");
    conditions += "NOT EXISTS (SELECT 1 FROM main." + name + " AS l WHERE " + match + ")";
  }
  auto count = connection.prepare(sql + conditions);
  if (!count)
    return std::unexpected(count.error());
  auto row = count->step();
  if (!row)
    return std::unexpected(row.error());
  const std::int64_t rows = *row ? count->column_int64(0) : 0;
  if (conditions.empty())
    return std::max<std::int64_t>(0, rows - inserted);
  return rows;
}

// The first read of one side of the merge: none when it reads, the reason when the file is no
// readable database, an error otherwise.
std::expected<std::optional<std::string>, std::string> damaged_database(
    SqliteConnection& connection,
    std::expected<std::unordered_set<std::string>, std::string>& tables) {
  if (tables)
    return std::optional<std::string>();
  if (connection.last_error_is_damaged_database())
    return std::optional<std::string>(tables.error());
  return std::unexpected(tables.error());
}

// The ids of the attached backup's threads that the live threads table lacks.
std::expected<std::vector<std::string>, std::string> new_backup_threads(
    SqliteConnection& connection) {
  std::vector<std::string> ids;
  for (std::string_view schema : {"main", "backupdb"}) {
    auto columns = list_table_columns(connection, schema, "threads");
    if (!columns)
      return std::unexpected(columns.error());
    if (std::ranges::find(*columns, "id") == columns->end())
      return ids;
  }
  auto query = connection.prepare(
      "SELECT b.id FROM backupdb.threads AS b"
      " WHERE NOT EXISTS (SELECT 1 FROM main.threads AS l WHERE l.id = b.id)");
  if (!query)
    return std::unexpected(query.error());
  for (;;) {
    auto row = query->step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      return ids;
    if (auto id = query->column_text(0))
      ids.push_back(std::move(*id));
  }
}

std::expected<DatabaseMerge, std::string> merge_attached(SqliteConnection& connection,
                                                         const fs::path& copy) {
  DatabaseMerge merge;
  auto live_tables = list_sqlite_tables(connection, "main");
  auto live_damage = damaged_database(connection, live_tables);
  if (!live_damage)
    return std::unexpected(live_damage.error());
  if (*live_damage) {
    merge.left_alone = "当前的 state_5.sqlite 不是可读取的数据库（" + **live_damage +
                       "），已保持原样，未合并备份中的数据库记录。";
    return merge;
  }

  auto attach = connection.prepare("ATTACH DATABASE ?1 AS backupdb");
  if (!attach)
    return std::unexpected(attach.error());
  if (auto bound = attach->bind_text(1, copy.native()); !bound)
    return std::unexpected(bound.error());
  if (auto done = attach->step(); !done) {
    if (!connection.last_error_is_damaged_database())
      return std::unexpected(done.error());
    merge.left_alone = "备份中的 state_5.sqlite 不是可读取的数据库（" + done.error() +
                       "），当前数据库已保持原样。";
    return merge;
  }
  attach = SqliteStatement();

  auto backup_tables = list_sqlite_tables(connection, "backupdb");
  auto backup_damage = damaged_database(connection, backup_tables);
  if (!backup_damage)
    return std::unexpected(backup_damage.error());
  if (*backup_damage) {
    (void)connection.execute("DETACH DATABASE backupdb");
    merge.left_alone = "备份中的 state_5.sqlite 不是可读取的数据库（" + **backup_damage +
                       "），当前数据库已保持原样。";
    return merge;
  }

  if (live_tables->contains("threads") && backup_tables->contains("threads")) {
    auto brought_in = new_backup_threads(connection);
    if (!brought_in)
      return std::unexpected(brought_in.error());
    merge.brought_in = std::move(*brought_in);
  }

  for (const auto& table : *backup_tables) {
    if (!live_tables->contains(table) || table.starts_with("sqlite_") || table == kMigrationsTable)
      continue;
    auto live_columns = list_table_columns(connection, "main", table);
    if (!live_columns)
      return std::unexpected(live_columns.error());
    auto backup_columns = list_table_columns(connection, "backupdb", table);
    if (!backup_columns)
      return std::unexpected(backup_columns.error());
    std::unordered_set<std::string> backup_set(backup_columns->begin(), backup_columns->end());
    auto shared = retain_shared_columns(*live_columns, backup_set);
    if (shared.empty())
      continue;
    std::string columns;
    for (const auto& quoted : quote_sql_identifiers(shared)) {
      if (!columns.empty())
        columns += ",";
      columns += quoted;
    }
    const std::string name = quote_sql_identifier(table);
    auto inserted = connection.execute("INSERT OR IGNORE INTO main." + name + " (" + columns +
                                       ") SELECT " + columns + " FROM backupdb." + name);
    if (!inserted)
      return std::unexpected(inserted.error());
    merge.inserted += *inserted;
    auto refused = count_refused_rows(connection, table, shared, *inserted);
    if (!refused)
      return std::unexpected(refused.error());
    if (*refused > 0)
      merge.refused[table] = *refused;
  }
  if (auto detached = connection.execute("DETACH DATABASE backupdb"); !detached)
    return std::unexpected(detached.error());
  return merge;
}

constexpr std::string_view kWriteFailedFrame = "无法写入恢复的文件 ";
constexpr std::string_view kSafetyBackupFailedFrame = "无法创建恢复前的安全备份：";
constexpr std::string_view kDatabaseMergeFailedFrame = "合并 state_5.sqlite 失败：";
constexpr std::string_view kRepointFailedFrame = "更新恢复的对话的会话文件路径失败：";

// "无法写入恢复的文件 {path}：{why}".
std::string write_failed_text(const std::string& path, const std::string& why) {
  return std::string(kWriteFailedFrame) + path + "：" + why;
}

// Streams one listed file from the archive into its target: inflated, hashed and written to a
// temporary file beside the target, which replaces the target only once the bytes proved to be
// the listed ones.
FileResult extract_listed_file(BackupArchiveReader& reader,
                               const ManifestFile& file,
                               const fs::path& target,
                               unsigned mode = 0666) {
  std::optional<std::string> read_error;
  auto written = write_file_atomically_streamed(
      target,
      [&](const ByteSink& write) -> FileResult {
        auto read = reader.read_listed(file, [&](std::string_view piece) -> FileResult {
          if (auto put = write(piece); !put)
            return std::unexpected(write_failed_text(file.path, put.error()));
          return {};
        });
        if (!read)
          read_error = read.error();
        return read;
      },
      mode);
  if (written || read_error)
    return written;
  return std::unexpected(write_failed_text(file.path, written.error()));
}

// Restores missing files side by side while the restore goes on through the manifest: each
// worker reads the archive with a reader of its own and writes each file as a stream. The error
// reported is the one of the earliest file that failed.
class FileExtractors {
 public:
  FileExtractors(const fs::path& archive, std::size_t threads) : archive_(archive) {
    // Fewer workers when readers or threads cannot be had; with none the files are restored
    // in place.
    for (std::size_t t = 0; t < threads; ++t) {
      auto reader = std::make_unique<BackupArchiveReader>();
      if (!reader->open(archive_))
        break;
      try {
        threads_.emplace_back([this, r = reader.get()] { run(*r); });
      } catch (const std::system_error&) {
        break;
      }
      readers_.push_back(std::move(reader));
    }
  }
  ~FileExtractors() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
      thread.join();
  }
  FileExtractors(const FileExtractors&) = delete;
  FileExtractors& operator=(const FileExtractors&) = delete;

  void extract(std::size_t order, const ManifestFile& file, fs::path target) {
    if (threads_.empty()) {
      if (!in_place_) {
        in_place_ = std::make_unique<BackupArchiveReader>();
        if (auto opened = in_place_->open(archive_); !opened) {
          record(order, std::unexpected(opened.error()));
          return;
        }
      }
      record(order, guarded_extract(*in_place_, file, target));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({order, &file, std::move(target)});
      ++pending_;
    }
    wake_.notify_one();
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return error_.has_value();
  }

  // Waits until every queued file has been restored; the earliest failure's text, if any.
  std::optional<std::string> drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
    if (!error_)
      return std::nullopt;
    return error_->second;
  }

 private:
  struct Job {
    std::size_t order;
    const ManifestFile* file;
    fs::path target;
  };

  static FileResult guarded_extract(BackupArchiveReader& reader,
                                    const ManifestFile& file,
                                    const fs::path& target) {
    try {
      return extract_listed_file(reader, file, target);
    } catch (const std::exception& error) {
      return std::unexpected(write_failed_text(file.path, error.what()));
    } catch (...) {
      return std::unexpected(write_failed_text(file.path, "unknown error"));
    }
  }

  void record(std::size_t order, const FileResult& result) {
    if (result)
      return;
    std::lock_guard lock(mutex_);
    if (!error_ || order < error_->first)
      error_ = std::pair{order, result.error()};
  }

  void run(BackupArchiveReader& reader) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      record(job.order, guarded_extract(reader, *job.file, job.target));
      {
        std::lock_guard lock(mutex_);
        --pending_;
      }
      idle_.notify_all();
    }
  }

  fs::path archive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::optional<std::pair<std::size_t, std::string>> error_;
  std::vector<std::unique_ptr<BackupArchiveReader>> readers_;
  std::unique_ptr<BackupArchiveReader> in_place_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::vector<std::string> retain_shared_columns(const std::vector<std::string>& live,
                                               const std::unordered_set<std::string>& backup) {
  std::vector<std::string> out;
  for (const auto& column : live) {
    if (backup.contains(column))
      out.push_back(column);
  }
  return out;
}

// "state_5.backup-{uuid}.sqlite" (or the same of a per-thread database): the merge's copy of
// the backup's database.
bool is_database_copy_name(std::string_view name) {
  constexpr std::string_view kEnd = ".sqlite";
  std::string_view start;
  for (std::string_view database : {kCodexStateDatabase, kCodexThreadHistoryDatabase,
                                    kCodexGoalsDatabase, kCodexQueueDatabase}) {
    const std::string_view stem = database.substr(0, database.size() - kEnd.size());
    if (name.starts_with(stem) && name.substr(stem.size()).starts_with(".backup-"))
      start = name.substr(0, stem.size() + std::string_view(".backup-").size());
  }
  if (start.empty() || name.size() != start.size() + 36 + kEnd.size() || !name.ends_with(kEnd))
    return false;
  std::string_view uuid = name.substr(start.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    char c = uuid[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

void remove_stale_temporary_files(const fs::path& codex_home) {
  for (std::string_view folder : kCodexSessionFolders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(codex_home / folder, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code status_error;
      if (it->symlink_status(status_error).type() == fs::file_type::regular &&
          is_atomic_write_temp_name(it->path().filename().native())) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  // The database copies beside the live database, and the atomic writer's temporary files of
  // such a copy (".state_5.backup-{uuid}.sqlite.velmora-{uuid}.tmp").
  std::error_code ec;
  fs::directory_iterator it(codex_home, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular)
      continue;
    std::string name = it->path().filename().native();
    bool ours = is_database_copy_name(name);
    if (!ours && is_atomic_write_temp_name(name)) {
      // ".{copy name}.velmora-{uuid}.tmp"
      constexpr std::size_t kTail = std::string_view(".velmora-").size() + 36 + 4;
      ours = is_database_copy_name(std::string_view(name).substr(1, name.size() - 1 - kTail));
    }
    if (ours) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// What the merge could not do, in the restore's result: "databaseLeftAlone", "notMerged" (rows
// by table) and "notes" (the texts for the user), each only when there is something to say.
static void add_database_merge(RestoreResult& result, const DatabaseMerge& merge) {
  if (merge.left_alone)
    result["databaseLeftAlone"] = true;
  if (!merge.refused.empty()) {
    json rows = json::object();
    for (const auto& [table, count] : merge.refused)
      rows[table] = count;
    result["notMerged"] = std::move(rows);
  }
  if (auto notes = describe_database_merge(merge); !notes.empty())
    result["notes"] = notes;
}

std::vector<std::string> describe_database_merge(const DatabaseMerge& merge) {
  std::vector<std::string> notes;
  if (merge.left_alone)
    notes.push_back(*merge.left_alone);
  for (const auto& [table, rows] : merge.refused)
    notes.push_back("state_5.sqlite 的 " + table + " 表有 " + std::to_string(rows) +
                    " 行备份记录未能合并（当前数据库的约束拒绝了这些记录）。");
  return notes;
}

namespace {

// The merge of a backup's state database that `write_copy` writes to the merge's copy.
std::expected<DatabaseMerge, std::string> merge_state_database_copy(
    const fs::path& live_db,
    const std::function<FileResult(const fs::path&)>& write_copy) {
  fs::path copy = live_db;
  copy.replace_extension(".backup-" + new_uuid_text() + ".sqlite");
  if (auto written = write_copy(copy); !written)
    return std::unexpected(written.error());
  std::expected<DatabaseMerge, std::string> result;
  {
    auto connection = SqliteConnection::open(live_db, SqliteConnection::kReadWriteFlags);
    if (!connection)
      result = std::unexpected(connection.error());
    else
      result = merge_attached(*connection, copy);
  }  // the connection is closed here, before its copy is removed
  remove_temporary_database(copy);
  return result;
}

// The same with the backup's database streamed from the archive into the copy, so that it is
// never held in memory whatever its size.
std::expected<DatabaseMerge, std::string> merge_listed_state_database(const fs::path& live_db,
                                                                      const fs::path& archive,
                                                                      const ManifestFile& file) {
  BackupArchiveReader reader;
  if (auto opened = reader.open(archive); !opened)
    return std::unexpected(opened.error());
  return merge_state_database_copy(live_db, [&](const fs::path& copy) {
    return extract_listed_file(reader, file, copy, kOwnerOnlyFileMode);
  });
}

}  // namespace

std::expected<DatabaseMerge, std::string> merge_state_database(const fs::path& live_db,
                                                               std::string_view backup_bytes) {
  return merge_state_database_copy(live_db, [&](const fs::path& copy) {
    return write_file_atomically(copy, backup_bytes, kOwnerOnlyFileMode);
  });
}

namespace {

// A rollout path taken apart at its last "sessions" or "archived_sessions" component: the data
// folder before it and the file's path from that component on, "/"-separated. None for a path
// that is not absolute or names no file below such a folder. Both separators are read, as a
// backup may come from a machine that writes either.
struct RolloutPlace {
  std::string data_folder;
  std::string relative;
};

std::optional<RolloutPlace> split_rollout_path(std::string_view path) {
  const bool absolute = path.starts_with('/') || path.starts_with('\\') ||
                        (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'));
  if (!absolute)
    return std::nullopt;
  struct Part {
    std::size_t start;
    std::string_view text;
  };
  std::vector<Part> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos)
      end = path.size();
    parts.push_back({at, path.substr(at, end - at)});
    at = end + 1;
  }
  std::optional<std::size_t> folder;
  for (std::size_t k = 1; k + 1 < parts.size(); ++k) {
    if (std::ranges::find(kCodexSessionFolders, parts[k].text) != std::end(kCodexSessionFolders))
      folder = k;
  }
  if (!folder)
    return std::nullopt;
  RolloutPlace place;
  for (std::size_t k = *folder; k < parts.size(); ++k) {
    const auto part = parts[k].text;
    if (part.empty() || part == "." || part == "..")
      return std::nullopt;
    if (!place.relative.empty())
      place.relative += '/';
    place.relative += part;
  }
  place.data_folder = std::string(path.substr(0, parts[*folder].start));
  while (place.data_folder.size() > 1 &&
         (place.data_folder.back() == '/' || place.data_folder.back() == '\\'))
    place.data_folder.pop_back();
  return place;
}

bool is_same_folder(const std::string& folder, const fs::path& codex_home) {
  if (fs::path(folder).lexically_normal() == codex_home.lexically_normal())
    return true;
  std::error_code ec;
  return fs::equivalent(folder, codex_home, ec);
}

}  // namespace

std::expected<std::size_t, std::string> repoint_rollout_paths(
    const fs::path& codex_home,
    const std::optional<std::vector<std::string>>& threads) {
  const fs::path database = codex_state_database(codex_home);
  if (!check_path_exists(database) || (threads && threads->empty()))
    return 0;
  auto connection = SqliteConnection::open(database, SqliteConnection::kReadWriteFlags);
  if (!connection)
    return std::unexpected(connection.error());
  auto tables = list_sqlite_tables(*connection);
  if (!tables) {
    if (connection->last_error_is_damaged_database())
      return 0;  // a file that the merge left alone for the same reason
    return std::unexpected(tables.error());
  }
  if (!tables->contains("threads"))
    return 0;
  auto columns = list_table_columns(*connection, "main", "threads");
  if (!columns)
    return std::unexpected(columns.error());
  if (std::ranges::find(*columns, "id") == columns->end() ||
      std::ranges::find(*columns, "rollout_path") == columns->end())
    return 0;

  // The new paths first, then all of them in one transaction.
  std::vector<std::pair<std::string, std::string>> changes;  // id, new path
  auto consider = [&](std::string id, const std::optional<std::string>& path) {
    if (!path)
      return;
    auto place = split_rollout_path(*path);
    if (!place || is_same_folder(place->data_folder, codex_home))
      return;
    // Codex keeps absolute paths.
    std::error_code ec;
    const fs::path target = (fs::absolute(codex_home, ec) / place->relative).lexically_normal();
    if (ec || !fs::is_regular_file(fs::symlink_status(target, ec)))
      return;
    changes.emplace_back(std::move(id), target.native());
  };
  auto query = connection->prepare(threads ? "SELECT id, rollout_path FROM threads WHERE id = ?1"
                                           : "SELECT id, rollout_path FROM threads");
  if (!query)
    return std::unexpected(query.error());
  auto read_rows = [&]() -> std::expected<void, std::string> {
    for (;;) {
      auto row = query->step();
      if (!row)
        return std::unexpected(row.error());
      if (!*row)
        return {};
      if (auto id = query->column_text(0))
        consider(std::move(*id), query->column_text(1));
    }
  };
  if (threads) {
    for (const auto& id : *threads) {
      if (auto bound = query->bind_text(1, id); !bound)
        return std::unexpected(bound.error());
      if (auto read = read_rows(); !read)
        return std::unexpected(read.error());
      if (auto reset = query->reset(); !reset)
        return std::unexpected(reset.error());
    }
  } else if (auto read = read_rows(); !read) {
    return std::unexpected(read.error());
  }
  query = SqliteStatement();
  if (changes.empty())
    return 0;

  if (auto begun = connection->execute("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(begun.error());
  auto update = connection->prepare("UPDATE threads SET rollout_path = ?1 WHERE id = ?2");
  auto apply = [&]() -> std::expected<void, std::string> {
    if (!update)
      return std::unexpected(update.error());
    for (const auto& [id, path] : changes) {
      if (auto bound = update->bind_text(1, path); !bound)
        return bound;
      if (auto bound = update->bind_text(2, id); !bound)
        return bound;
      if (auto done = update->step(); !done)
        return std::unexpected(done.error());
      if (auto reset = update->reset(); !reset)
        return reset;
    }
    return {};
  };
  if (auto applied = apply(); !applied) {
    update = SqliteStatement();
    (void)connection->execute("ROLLBACK");
    return std::unexpected(applied.error());
  }
  update = SqliteStatement();
  if (auto committed = connection->execute("COMMIT"); !committed) {
    (void)connection->execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return changes.size();
}

// --- Codex's per-thread data of the threads a restore brings back ----------------------------

namespace {

// The thread id in a rollout's file name ("rollout-{19-character time}-{uuid}….jsonl").
std::optional<std::string> rollout_thread_id(std::string_view file_name) {
  constexpr std::string_view kStart = "rollout-";
  constexpr std::size_t kTime = 19;
  if (!file_name.starts_with(kStart) || file_name.size() < kStart.size() + kTime + 1 + 36)
    return std::nullopt;
  std::string_view id = file_name.substr(kStart.size() + kTime + 1, 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : hex_digit_value(id[i]) < 0)
      return std::nullopt;
  }
  return ascii_lower(id);
}

// What a thread's history rows are compared with: its rollout's length and the turns it holds.
struct RolloutFacts {
  std::uint64_t size = 0;
  std::unordered_set<std::string> turns;
};

// None when the rollout cannot be read as text lines (a compressed one, say): its history is then
// left as it is.
std::optional<RolloutFacts> read_rollout_facts(const fs::path& rollout) {
  if (rollout.extension() != ".jsonl")
    return std::nullopt;
  std::ifstream in(rollout, std::ios::binary);
  if (!in)
    return std::nullopt;
  RolloutFacts facts;
  std::error_code ec;
  facts.size = fs::file_size(rollout, ec);
  if (ec)
    return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    auto value = parse_bounded_json(line, "rollout");
    if (!value || !value->is_object())
      continue;
    auto payload = value->find("payload");
    if (payload == value->end() || !payload->is_object())
      continue;
    auto turn = payload->find("turn_id");
    if (turn != payload->end() && turn->is_string())
      facts.turns.insert(turn->get<std::string>());
  }
  if (in.bad())
    return std::nullopt;
  return facts;
}

// The tables of a per-thread database that hold rows by thread: those with a "thread_id" column,
// Codex's migration record and SQLite's own tables aside.
std::expected<std::vector<std::string>, std::string> thread_tables(SqliteConnection& connection,
                                                                   std::string_view schema) {
  auto tables = list_sqlite_tables(connection, schema);
  if (!tables)
    return std::unexpected(tables.error());
  std::vector<std::string> out;
  for (const auto& table : *tables) {
    if (table.starts_with("sqlite_") || table == kMigrationsTable)
      continue;
    auto columns = list_table_columns(connection, schema, table);
    if (!columns)
      return std::unexpected(columns.error());
    if (std::ranges::find(*columns, "thread_id") != columns->end())
      out.push_back(table);
  }
  std::ranges::sort(out);
  return out;
}

// Runs a prepared statement with one text parameter to its end; the rows it changed.
std::expected<std::int64_t, std::string> run_with_text(SqliteConnection& connection,
                                                       SqliteStatement& statement,
                                                       const std::string& text) {
  if (auto bound = statement.bind_text(1, text); !bound)
    return std::unexpected(bound.error());
  for (;;) {
    auto row = statement.step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      break;
  }
  const std::int64_t changed = connection.changes();
  if (auto reset = statement.reset(); !reset)
    return std::unexpected(reset.error());
  return changed;
}

// Whether a thread's history rows in the live history database describe its rollout: no
// projection or turn beyond the file's end, and no turn that the file does not hold.
class HistoryCheck {
 public:
  static std::expected<HistoryCheck, std::string> prepare(SqliteConnection& connection) {
    HistoryCheck check;
    auto tables = list_sqlite_tables(connection);
    if (!tables)
      return std::unexpected(tables.error());
    if (tables->contains("thread_history_projection_state")) {
      auto columns = list_table_columns(connection, "main", "thread_history_projection_state");
      if (!columns)
        return std::unexpected(columns.error());
      if (std::ranges::find(*columns, "next_rollout_byte_offset") != columns->end() &&
          std::ranges::find(*columns, "thread_id") != columns->end()) {
        auto statement = connection.prepare(
            "SELECT next_rollout_byte_offset FROM thread_history_projection_state"
            " WHERE thread_id = ?1");
        if (!statement)
          return std::unexpected(statement.error());
        check.projection_ = std::move(*statement);
      }
    }
    if (tables->contains("thread_turns")) {
      auto columns = list_table_columns(connection, "main", "thread_turns");
      if (!columns)
        return std::unexpected(columns.error());
      auto has = [&](std::string_view name) {
        return std::ranges::find(*columns, name) != columns->end();
      };
      if (has("thread_id") && has("turn_id")) {
        std::string sql = "SELECT turn_id";
        sql += has("rollout_byte_offset") ? ", rollout_byte_offset" : ", NULL";
        sql += has("rollout_end_byte_offset") ? ", rollout_end_byte_offset" : ", NULL";
        sql += " FROM thread_turns WHERE thread_id = ?1";
        auto statement = connection.prepare(sql);
        if (!statement)
          return std::unexpected(statement.error());
        check.turns_ = std::move(*statement);
      }
    }
    return check;
  }

  std::expected<bool, std::string> matches(const std::string& thread, const RolloutFacts& facts) {
    auto beyond = [&](SqliteStatement& statement, int column) {
      return !statement.column_is_null(column) &&
             (statement.column_int64(column) < 0 ||
              static_cast<std::uint64_t>(statement.column_int64(column)) > facts.size);
    };
    bool matching = true;
    if (projection_) {
      if (auto bound = projection_->bind_text(1, thread); !bound)
        return std::unexpected(bound.error());
      for (;;) {
        auto row = projection_->step();
        if (!row)
          return std::unexpected(row.error());
        if (!*row)
          break;
        if (beyond(*projection_, 0))
          matching = false;
      }
      if (auto reset = projection_->reset(); !reset)
        return std::unexpected(reset.error());
    }
    if (turns_) {
      if (auto bound = turns_->bind_text(1, thread); !bound)
        return std::unexpected(bound.error());
      for (;;) {
        auto row = turns_->step();
        if (!row)
          return std::unexpected(row.error());
        if (!*row)
          break;
        auto turn = turns_->column_as_text(0);
        if (!turn || !facts.turns.contains(*turn) || beyond(*turns_, 1) || beyond(*turns_, 2))
          matching = false;
      }
      if (auto reset = turns_->reset(); !reset)
        return std::unexpected(reset.error());
    }
    return matching;
  }

 private:
  std::optional<SqliteStatement> projection_;
  std::optional<SqliteStatement> turns_;
};

// Drops the history rows of each of `threads` whose live history does not describe its rollout,
// so that Codex builds them again from the rollout; returns the threads dropped.
std::expected<std::vector<std::string>, std::string> drop_stale_history(
    SqliteConnection& connection,
    const std::map<std::string, RolloutFacts>& threads) {
  std::vector<std::string> stale;
  {
    auto check = HistoryCheck::prepare(connection);
    if (!check)
      return std::unexpected(check.error());
    for (const auto& [thread, facts] : threads) {
      auto matching = check->matches(thread, facts);
      if (!matching)
        return std::unexpected(matching.error());
      if (!*matching)
        stale.push_back(thread);
    }
  }
  if (stale.empty())
    return stale;
  auto tables = thread_tables(connection, "main");
  if (!tables)
    return std::unexpected(tables.error());
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(begun.error());
  auto drop = [&]() -> std::expected<void, std::string> {
    for (const auto& table : *tables) {
      auto statement = connection.prepare("DELETE FROM main." + quote_sql_identifier(table) +
                                          " WHERE thread_id = ?1");
      if (!statement)
        return std::unexpected(statement.error());
      for (const auto& thread : stale) {
        if (auto done = run_with_text(connection, *statement, thread); !done)
          return std::unexpected(done.error());
      }
    }
    return {};
  };
  if (auto dropped = drop(); !dropped) {
    (void)connection.execute("ROLLBACK");
    return std::unexpected(dropped.error());
  }
  if (auto committed = connection.execute("COMMIT"); !committed) {
    (void)connection.execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return stale;
}

// Inserts the attached backup's rows of `threads` that the live tables lack, table by table.
std::expected<std::int64_t, std::string> merge_thread_rows(SqliteConnection& connection,
                                                           const std::set<std::string>& threads) {
  if (auto made =
          connection.execute("CREATE TEMP TABLE velmora_restored_threads (id TEXT PRIMARY KEY)");
      !made)
    return std::unexpected(made.error());
  {
    auto insert =
        connection.prepare("INSERT OR IGNORE INTO temp.velmora_restored_threads VALUES (?1)");
    if (!insert)
      return std::unexpected(insert.error());
    for (const auto& thread : threads) {
      if (auto done = run_with_text(connection, *insert, thread); !done)
        return std::unexpected(done.error());
    }
  }
  auto live_tables = thread_tables(connection, "main");
  if (!live_tables)
    return std::unexpected(live_tables.error());
  auto backup_tables = thread_tables(connection, "backupdb");
  if (!backup_tables)
    return std::unexpected(backup_tables.error());
  std::int64_t inserted = 0;
  for (const auto& table : *backup_tables) {
    if (std::ranges::find(*live_tables, table) == live_tables->end())
      continue;
    auto live_columns = list_table_columns(connection, "main", table);
    if (!live_columns)
      return std::unexpected(live_columns.error());
    auto backup_columns = list_table_columns(connection, "backupdb", table);
    if (!backup_columns)
      return std::unexpected(backup_columns.error());
    auto shared = retain_shared_columns(
        *live_columns,
        std::unordered_set<std::string>(backup_columns->begin(), backup_columns->end()));
    if (std::ranges::find(shared, "thread_id") == shared.end())
      continue;
    std::string columns;
    for (const auto& quoted : quote_sql_identifiers(shared)) {
      if (!columns.empty())
        columns += ",";
      columns += quoted;
    }
    const std::string name = quote_sql_identifier(table);
    auto done =
        connection.execute("INSERT OR IGNORE INTO main." + name + " (" + columns + ") SELECT " +
                           columns + " FROM backupdb." + name +
                           " WHERE thread_id IN (SELECT id FROM temp.velmora_restored_threads)");
    if (!done)
      return std::unexpected(done.error());
    inserted += *done;
  }
  (void)connection.execute("DROP TABLE temp.velmora_restored_threads");
  return inserted;
}

}  // namespace

std::expected<ThreadDataMerge, std::string> merge_thread_database(
    const fs::path& live_db,
    const fs::path& backup_copy,
    const std::set<std::string>& threads,
    const std::map<std::string, fs::path>& rollouts) {
  ThreadDataMerge merge;
  const std::string name = live_db.filename().native();
  auto connection = SqliteConnection::open(live_db, SqliteConnection::kReadWriteFlags);
  if (!connection)
    return std::unexpected(connection.error());
  auto live_tables = list_sqlite_tables(*connection);
  if (!live_tables) {
    if (!connection->last_error_is_damaged_database())
      return std::unexpected(live_tables.error());
    merge.left_alone = "当前的 " + name + " 不是可读取的数据库（" + live_tables.error() +
                       "），已保持原样，未合并备份中的记录。";
    return merge;
  }
  // A live history that does not describe the restored rollout gives way to the backup's.
  if (name == kCodexThreadHistoryDatabase) {
    std::map<std::string, RolloutFacts> facts;
    for (const auto& thread : threads) {
      auto rollout = rollouts.find(thread);
      if (rollout == rollouts.end())
        continue;
      if (auto read = read_rollout_facts(rollout->second))
        facts.emplace(thread, std::move(*read));
    }
    auto dropped = drop_stale_history(*connection, facts);
    if (!dropped)
      return std::unexpected(dropped.error());
    merge.history_reset.insert(dropped->begin(), dropped->end());
  }
  auto attach = connection->prepare("ATTACH DATABASE ?1 AS backupdb");
  if (!attach)
    return std::unexpected(attach.error());
  if (auto bound = attach->bind_text(1, backup_copy.native()); !bound)
    return std::unexpected(bound.error());
  if (auto done = attach->step(); !done)
    return std::unexpected(done.error());
  attach = SqliteStatement();
  auto inserted = merge_thread_rows(*connection, threads);
  if (!inserted) {
    if (!connection->last_error_is_damaged_database()) {
      (void)connection->execute("DETACH DATABASE backupdb");
      return std::unexpected(inserted.error());
    }
    merge.left_alone = "备份中的 " + name + " 不是可读取的数据库（" + inserted.error() +
                       "），当前数据库已保持原样。";
  } else {
    merge.inserted = *inserted;
  }
  if (auto detached = connection->execute("DETACH DATABASE backupdb"); !detached)
    return std::unexpected(detached.error());
  return merge;
}

std::expected<std::vector<std::string>, std::string> reset_stale_thread_history(
    const fs::path& codex_home,
    const std::map<std::string, fs::path>& rollouts) {
  const fs::path database = codex_home / kCodexThreadHistoryDatabase;
  if (!check_path_exists(database) || rollouts.empty())
    return std::vector<std::string>();
  std::map<std::string, RolloutFacts> facts;
  for (const auto& [thread, rollout] : rollouts) {
    if (auto read = read_rollout_facts(rollout))
      facts.emplace(thread, std::move(*read));
  }
  auto connection = SqliteConnection::open(database, SqliteConnection::kReadWriteFlags);
  if (!connection)
    return std::unexpected(connection.error());
  auto dropped = drop_stale_history(*connection, facts);
  if (!dropped && connection->last_error_is_damaged_database())
    return std::vector<std::string>();  // a file that the merge left alone as well
  return dropped;
}

namespace {

// The thread of a listed rollout ("sessions/…" or "archived_sessions/…").
std::optional<std::string> restored_rollout_thread(std::string_view path) {
  if (!is_in_codex_session_folder(path))
    return std::nullopt;
  return rollout_thread_id(path.substr(path.rfind('/') + 1));
}

// Every thread id of the live state database; none when it cannot be read.
std::optional<std::vector<std::string>> state_thread_ids(const fs::path& codex_home) {
  const fs::path database = codex_state_database(codex_home);
  if (!check_path_exists(database))
    return std::nullopt;
  auto connection = SqliteConnection::open(database, SqliteConnection::kReadOnlyFlags);
  if (!connection)
    return std::nullopt;
  auto query = connection->prepare("SELECT id FROM threads");
  if (!query)
    return std::nullopt;
  std::vector<std::string> ids;
  for (;;) {
    auto row = query->step();
    if (!row)
      return std::nullopt;
    if (!*row)
      return ids;
    if (auto id = query->column_text(0))
      ids.push_back(std::move(*id));
  }
}

// The rollout of each thread: the file its row in the live state database names, else the one
// the restore wrote for it; threads with neither are left out.
std::map<std::string, fs::path> locate_rollouts(
    const fs::path& codex_home,
    const std::set<std::string>& threads,
    const std::map<std::string, std::vector<fs::path>>& restored) {
  std::map<std::string, fs::path> out;
  auto is_file = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
  };
  std::optional<SqliteConnection> connection;
  std::optional<SqliteStatement> query;
  if (const fs::path database = codex_state_database(codex_home); check_path_exists(database)) {
    if (auto opened = SqliteConnection::open(database, SqliteConnection::kReadOnlyFlags)) {
      connection.emplace(std::move(*opened));
      if (auto prepared = connection->prepare("SELECT rollout_path FROM threads WHERE id = ?1"))
        query.emplace(std::move(*prepared));
    }
  }
  for (const auto& thread : threads) {
    if (query && query->bind_text(1, thread)) {
      auto row = query->step();
      if (row && *row) {
        if (auto path = query->column_text(0); path && is_file(*path)) {
          out.emplace(thread, fs::path(*path));
        }
      }
      (void)query->reset();
      if (out.contains(thread))
        continue;
    }
    if (auto written = restored.find(thread); written != restored.end()) {
      for (const auto& path : written->second) {
        if (is_file(path)) {
          out.emplace(thread, path);
          break;
        }
      }
    }
  }
  query.reset();
  return out;
}

}  // namespace

std::expected<RestoreResult, std::string> restore_conversations(const fs::path& codex_home,
                                                                const fs::path& backup_dir,
                                                                Reporter& reporter) {
  remove_stale_backup_scratch(backup_dir);
  auto archive = choose_backup_archive(backup_dir);
  if (!archive)
    return std::unexpected(archive.error());
  reporter.progress({.label = kRestoreProgressLabel, .percent = 5, .meta = "正在验证备份…"});
  auto validated = validate_backup_archive(*archive);
  if (!validated)
    return std::unexpected(validated.error());

  auto& merged_files = validated->merged_files;

  // The global state's JSON is read by the key merge: too deep a nesting on either side ends
  // the restore here, before anything is touched.
  if (auto listed = merged_files.find(std::string(kCodexGlobalState));
      listed != merged_files.end()) {
    if (json_nesting_depth(listed->second) > kMaxJsonDepth)
      return std::unexpected(json_too_deep_text(kCodexGlobalState));
    fs::path live = codex_global_state_file(codex_home);
    if (check_path_exists(live)) {
      auto text = read_whole_file(live);
      if (text && json_nesting_depth(*text) > kMaxJsonDepth)
        return std::unexpected(json_too_deep_text(kCodexGlobalState));
    }
  }

  std::string safety_backup;
  auto current = collect_conversation_files(codex_home);
  if (!current.empty()) {
    if (auto made = ensure_backup_folder(backup_dir); !made)
      return std::unexpected(std::string(kSafetyBackupFailedFrame) + made.error());
    auto safety =
        write_backup_archive(codex_home, backup_dir, kSafetyBackupPrefix, current, nullptr);
    if (!safety)
      return std::unexpected(std::string(kSafetyBackupFailedFrame) + safety.error());
    safety_backup = to_utf8_lossy(safety->path.native());
    for (const auto& note : safety->notes)
      reporter.log(note, "error");
  }

  remove_stale_temporary_files(codex_home);

  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  DatabaseMerge database_merge;
  const auto& files = validated->manifest.files;
  FileExtractors extractors(
      *archive,
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, files.size()}));
  std::unordered_set<std::string> queued;  // targets whose restore is under way
  // The state database's threads whose rollout paths may name another data folder: the ones the
  // merge brought in, or all of them when the file was written whole.
  std::optional<std::optional<std::vector<std::string>>> threads_brought_in;
  // The rollouts the restore writes, by thread; the per-thread databases to merge; whether the
  // history database was written whole.
  std::map<std::string, std::vector<fs::path>> restored_rollouts;
  std::vector<const ManifestFile*> deferred_databases;
  bool history_written_whole = false;
  auto fail = [&](std::string text) -> std::expected<RestoreResult, std::string> {
    // Files under way come before this one: let them end, then report.
    if (auto earlier = extractors.drain())
      return std::unexpected(std::move(*earlier));
    return std::unexpected(std::move(text));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (extractors.failed())
      return fail({});
    const std::string& path = files[i].path;
    const bool shared =
        path == kCodexStateDatabase || path == kCodexSessionIndex || path == kCodexGlobalState;
    // The two texts are merged from the validation's memory; the state database, whatever its
    // size, is read from the archive again as a stream.
    auto held = merged_files.find(path);
    if (shared && path != kCodexStateDatabase && held == merged_files.end())
      return fail(std::string(kBackupFileMissingPrefix) + path);
    if (!is_allowed_backup_entry(path))
      return fail(std::string(kRestorePathNotAllowed));
    if (escapes_data_folder(path))
      return fail(std::string(kRestorePathEscapes));
    fs::path target = codex_home / path;
    if (auto made = ensure_dir_all(target.parent_path()); !made)
      return fail(write_failed_text(path, made.error()));
    if (shared) {
      if (auto earlier = extractors.drain())
        return std::unexpected(std::move(*earlier));
    }
    const bool exists = queued.contains(target.native()) || check_path_exists(target);
    if (path == kCodexStateDatabase && exists) {
      auto merged = merge_listed_state_database(target, *archive, files[i]);
      if (!merged)
        return fail(std::string(kDatabaseMergeFailedFrame) + merged.error());
      restored += static_cast<std::uint64_t>(merged->inserted);
      database_merge = std::move(*merged);
      threads_brought_in.emplace(database_merge.brought_in);
    } else if (!exists && shared && path != kCodexStateDatabase) {
      if (auto written = write_file_atomically(target, held->second); !written)
        return fail(write_failed_text(path, written.error()));
      ++restored;
    } else if (!exists) {
      if (path == kCodexStateDatabase)
        threads_brought_in.emplace(std::nullopt);
      if (auto thread = restored_rollout_thread(path))
        restored_rollouts[*thread].push_back(target);
      if (path == kCodexThreadHistoryDatabase)
        history_written_whole = true;
      queued.insert(target.native());
      extractors.extract(i, files[i], std::move(target));
      ++restored;
    } else if (is_thread_database_entry(path)) {
      // Merged once every file is in place and the threads brought back are known.
      deferred_databases.push_back(&files[i]);
    } else if (path == kCodexSessionIndex || path == kCodexGlobalState) {
      auto live = read_live_text(target);
      if (!live)
        return fail("无法读取现有的 " + path + "：" + live.error());
      std::string backup_text = to_utf8_lossy(held->second);
      std::string().swap(held->second);  // the text is all that is merged from here on
      std::string text;
      std::size_t added = 0;
      if (path == kCodexSessionIndex) {
        auto merge = merge_session_index(*live, backup_text);
        text = std::move(merge.text);
        added = merge.added;
      } else {
        auto merge = merge_global_state(*live, backup_text);
        if (!merge)
          return fail(merge.error());
        text = std::move(merge->text);
        added = merge->added;
      }
      if (added) {
        if (auto written = write_file_atomically(target, text); !written)
          return fail(write_failed_text(path, written.error()));
        restored += added;
      }
    } else {
      ++skipped;
    }
    reporter.progress({.label = kRestoreProgressLabel,
                       .percent = progress_percent(10, i + 1, files.size(), 85.0),
                       .meta = path});
  }
  if (auto failed = extractors.drain())
    return std::unexpected(std::move(*failed));

  // Every file is in place now: the threads brought in are pointed at their rollouts here.
  std::size_t repointed = 0;
  if (threads_brought_in) {
    auto changed = repoint_rollout_paths(codex_home, *threads_brought_in);
    if (!changed)
      return std::unexpected(std::string(kRepointFailedFrame) + changed.error());
    repointed = *changed;
    if (repointed)
      reporter.log("已将 " + std::to_string(repointed) +
                       " 个恢复的对话的会话文件路径改为当前 Codex 数据目录中的位置。",
                   "info");
  }

  // The threads the restore brings back: those whose rollout it wrote and those the state
  // merge brought in. Their rows of the per-thread databases come with them.
  std::set<std::string> brought_back;
  for (const auto& [thread, paths] : restored_rollouts)
    brought_back.insert(thread);
  if (threads_brought_in) {
    if (*threads_brought_in) {
      brought_back.insert((*threads_brought_in)->begin(), (*threads_brought_in)->end());
    } else if (auto all = state_thread_ids(codex_home)) {
      brought_back.insert(all->begin(), all->end());
    }
  }
  const auto rollouts = locate_rollouts(codex_home, brought_back, restored_rollouts);
  std::set<std::string> history_reset;
  std::vector<std::string> thread_data_notes;
  if (brought_back.empty())
    deferred_databases.clear();  // no thread of theirs to merge: the live files stay untouched
  for (const ManifestFile* file : deferred_databases) {
    const fs::path live = codex_home / file->path;
    fs::path copy = live;
    copy.replace_extension(".backup-" + new_uuid_text() + ".sqlite");
    auto merged = [&]() -> std::expected<ThreadDataMerge, std::string> {
      BackupArchiveReader reader;
      if (auto opened = reader.open(*archive); !opened)
        return std::unexpected(opened.error());
      if (auto extracted = extract_listed_file(reader, *file, copy); !extracted)
        return std::unexpected(extracted.error());
      return merge_thread_database(live, copy, brought_back, rollouts);
    }();
    remove_temporary_database(copy);
    if (!merged)
      return std::unexpected("合并 " + file->path + " 失败：" + merged.error());
    restored += static_cast<std::uint64_t>(merged->inserted);
    history_reset.insert(merged->history_reset.begin(), merged->history_reset.end());
    if (merged->left_alone)
      thread_data_notes.push_back(*merged->left_alone);
  }
  // Last, the history of every thread brought back (of every thread, when the history database
  // was written whole) is checked against its rollout as it now is.
  auto checked = rollouts;
  if (history_written_whole) {
    if (auto all = state_thread_ids(codex_home)) {
      std::set<std::string> every(all->begin(), all->end());
      for (auto& [thread, path] : locate_rollouts(codex_home, every, restored_rollouts))
        checked.try_emplace(thread, std::move(path));
    }
  }
  auto reset = reset_stale_thread_history(codex_home, checked);
  if (!reset)
    return std::unexpected("检查 " + std::string(kCodexThreadHistoryDatabase) + " 失败：" +
                           reset.error());
  history_reset.insert(reset->begin(), reset->end());
  if (!history_reset.empty())
    reporter.log("有 " + std::to_string(history_reset.size()) +
                     " 个恢复的对话的历史记录与其会话文件不符，已清除，Codex 将按会话文件重建。",
                 "info");
  reporter.progress({.label = kRestoreProgressLabel, .percent = 100, .meta = "恢复完成"});

  RestoreResult result = RestoreResult::object();
  result["backup"] = to_utf8_lossy(archive->native());
  result["restored"] = restored;
  result["safetyBackup"] = safety_backup;
  result["skipped"] = skipped;
  add_database_merge(result, database_merge);
  if (repointed)
    result["rolloutPathsRewritten"] = repointed;
  if (!history_reset.empty())
    result["historyReset"] = history_reset.size();
  if (!thread_data_notes.empty()) {
    json& notes = result["notes"];
    if (!notes.is_array())
      notes = json::array();
    for (auto& note : thread_data_notes)
      notes.push_back(std::move(note));
  }
  return result;
}

}  // namespace velmora
