// The merge of Codex's state database ("state_5.sqlite") from a backup into the live one, table
// by table, and the rollout paths of the threads it brings in pointed at the live data folder.
#include "conversations/restore.h"

#include "conversations/backup_validation.h"
#include "conversations/restore_internal.h"
#include "core/codex_paths.h"
#include "util/file_helpers.h"
#include "util/uuid_text.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace detail {

void remove_temporary_database(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  // SQLite's side files of the attached copy, should a journal have been left behind.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    fs::remove(fs::path(path.native() + suffix), ignored);
}

}  // namespace detail

namespace {

using detail::kMigrationsTable;
using detail::remove_temporary_database;
using detail::shared_table_columns;
using detail::sql_column_list;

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
  auto listed = for_each_row(*indexes, [&](const SqliteStatement& row) {
    // seq, name, unique, origin, partial
    auto name = row.column_text(1);
    auto origin = row.column_text(3);
    if (origin && *origin == "pk")
      primary_key_index = true;
    if (name && row.column_int64(2) == 1 && row.column_int64(4) == 0)
      unique.push_back(std::move(*name));
  });
  if (!listed)
    return std::unexpected(listed.error());
  indexes = SqliteStatement();
  for (const auto& index : unique) {
    auto info = connection.prepare("PRAGMA main.index_xinfo(" + quote_sql_identifier(index) + ")");
    if (!info)
      return std::unexpected(info.error());
    TableKey key;
    bool usable = true;
    auto read = for_each_row(*info, [&](const SqliteStatement& row) {
      // seqno, cid, name, desc, coll, key
      if (row.column_int64(5) != 1)
        return;
      auto column = row.column_text(2);
      if (row.column_int64(1) < 0 || !column) {
        usable = false;
        return;
      }
      key.columns.emplace_back(std::move(*column), row.column_text(4).value_or("BINARY"));
    });
    if (!read)
      return std::unexpected(read.error());
    if (usable && !key.columns.empty())
      keys.push_back(std::move(key));
  }
  // An INTEGER PRIMARY KEY is the rowid itself and has no index of its own.
  if (!primary_key_index) {
    auto info = connection.prepare("PRAGMA main.table_info(" + quote_sql_identifier(table) + ")");
    if (!info)
      return std::unexpected(info.error());
    TableKey key;
    auto read = for_each_row(*info, [&](const SqliteStatement& row) {
      auto column = row.column_text(1);
      if (column && row.column_int64(5) > 0)
        key.columns.emplace_back(std::move(*column), "BINARY");
    });
    if (!read)
      return std::unexpected(read.error());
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

// The text of the first column of every row the query gives (rows without one are passed over).
std::expected<std::vector<std::string>, std::string> read_ids(SqliteConnection& connection,
                                                              const char* sql) {
  auto query = connection.prepare(sql);
  if (!query)
    return std::unexpected(query.error());
  std::vector<std::string> ids;
  auto read = for_each_row(*query, [&](const SqliteStatement& row) {
    if (auto id = row.column_text(0))
      ids.push_back(std::move(*id));
  });
  if (!read)
    return std::unexpected(read.error());
  return ids;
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
  return read_ids(connection,
                  "SELECT b.id FROM backupdb.threads AS b"
                  " WHERE NOT EXISTS (SELECT 1 FROM main.threads AS l WHERE l.id = b.id)");
}

// Attaches the backup's copy at `copy` to `connection` as "backupdb".
std::expected<void, std::string> attach_copy(SqliteConnection& connection, const fs::path& copy) {
  auto attach = connection.prepare("ATTACH DATABASE ?1 AS backupdb");
  if (!attach)
    return std::unexpected(attach.error());
  if (auto bound = attach->bind_text(1, detail::database_copy_uri(copy)); !bound)
    return std::unexpected(bound.error());
  if (auto done = attach->step(); !done)
    return std::unexpected(done.error());
  return {};
}

// The merge of the attached copy into the live database; both were found readable before, so
// every failure here is an error.
std::expected<DatabaseMerge, std::string> merge_attached(SqliteConnection& connection) {
  DatabaseMerge merge;
  auto live_tables = list_sqlite_tables(connection, "main");
  if (!live_tables)
    return std::unexpected(live_tables.error());
  auto backup_tables = list_sqlite_tables(connection, "backupdb");
  if (!backup_tables)
    return std::unexpected(backup_tables.error());

  if (live_tables->contains("threads") && backup_tables->contains("threads")) {
    auto brought_in = new_backup_threads(connection);
    if (!brought_in)
      return std::unexpected(brought_in.error());
    merge.brought_in = std::move(*brought_in);
  }

  for (const auto& table : *backup_tables) {
    if (!live_tables->contains(table) || table.starts_with("sqlite_") || table == kMigrationsTable)
      continue;
    auto shared = shared_table_columns(connection, table);
    if (!shared)
      return std::unexpected(shared.error());
    if (shared->empty())
      continue;
    const std::string columns = sql_column_list(*shared);
    const std::string name = quote_sql_identifier(table);
    auto inserted = connection.execute("INSERT OR IGNORE INTO main." + name + " (" + columns +
                                       ") SELECT " + columns + " FROM backupdb." + name);
    if (!inserted)
      return std::unexpected(inserted.error());
    merge.inserted += *inserted;
    auto refused = count_refused_rows(connection, table, *shared, *inserted);
    if (!refused)
      return std::unexpected(refused.error());
    if (*refused > 0)
      merge.refused[table] = *refused;
  }
  if (auto detached = connection.execute("DETACH DATABASE backupdb"); !detached)
    return std::unexpected(detached.error());
  return merge;
}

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

namespace detail {

std::expected<std::vector<std::string>, std::string> shared_table_columns(
    SqliteConnection& connection,
    const std::string& table) {
  auto live_columns = list_table_columns(connection, "main", table);
  if (!live_columns)
    return std::unexpected(live_columns.error());
  auto backup_columns = list_table_columns(connection, "backupdb", table);
  if (!backup_columns)
    return std::unexpected(backup_columns.error());
  std::unordered_set<std::string> backup_set(backup_columns->begin(), backup_columns->end());
  return retain_shared_columns(*live_columns, backup_set);
}

std::string sql_column_list(const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& quoted : quote_sql_identifiers(columns)) {
    if (!list.empty())
      list += ",";
    list += quoted;
  }
  return list;
}

}  // namespace detail

std::vector<std::string> describe_database_merge(const DatabaseMerge& merge) {
  std::vector<std::string> notes;
  if (merge.left_alone)
    notes.push_back(*merge.left_alone);
  for (const auto& [table, rows] : merge.refused)
    notes.push_back("state_5.sqlite 的 " + table + " 表有 " + std::to_string(rows) +
                    " 行备份记录未能合并（当前数据库的约束拒绝了这些记录）。");
  return notes;
}

namespace detail {

DatabaseCopies::~DatabaseCopies() {
  for (const auto& path : paths_)
    remove_temporary_database(path);
}

fs::path DatabaseCopies::add(const fs::path& live) {
  fs::path copy = live;
  copy.replace_extension(".backup-" + new_uuid_text() + ".sqlite");
  return paths_.emplace_back(std::move(copy));
}

std::string database_copy_uri(const fs::path& copy) {
  std::string uri = "file:";
  for (const unsigned char c : copy.native()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace detail

namespace {

// One reading of every page of a database: none when it reads, the reason when SQLite finds it
// no database or a damaged one; a failure of another kind is an error.
std::expected<std::optional<std::string>, std::string> read_database_once(const fs::path& path,
                                                                          bool copy) {
  auto connection = SqliteConnection::open(copy ? fs::path(detail::database_copy_uri(path)) : path,
                                           SqliteConnection::kReadOnlyFlags);
  if (!connection)
    return std::unexpected(connection.error());
  std::vector<std::string> rows;
  auto check = connection->prepare("PRAGMA quick_check");
  auto read = check ? for_each_row(*check,
                                   [&](const SqliteStatement& row) {
                                     rows.push_back(row.column_as_text(0).value_or(""));
                                   })
                    : std::expected<void, std::string>(std::unexpected(check.error()));
  if (!read) {
    if (connection->last_error_is_damaged_database())
      return std::optional<std::string>(read.error());
    return std::unexpected(read.error());
  }
  if (rows.size() == 1 && rows.front() == "ok")
    return std::optional<std::string>();
  return std::optional<std::string>(rows.empty() ? std::string("quick_check") : rows.front());
}

// The note for a database that one side's damage leaves as it is.
std::string left_alone_note(const std::string& name, bool live, const std::string& why) {
  if (live)
    return "当前的 " + name + " 不是可读取的数据库（" + why + "），已保持原样，未合并备份中的" +
           (name == kCodexStateDatabase ? "数据库记录。" : "记录。");
  return "备份中的 " + name + " 不是可读取的数据库（" + why + "），当前数据库已保持原样。";
}

// The ids of the threads in the backup's copy of the state database that the live one lacks;
// every thread of the copy when there is no live database to compare with.
std::expected<std::vector<std::string>, std::string> threads_to_bring_in(
    const detail::PreparedDatabase& database,
    bool live_readable) {
  if (live_readable) {
    auto connection = SqliteConnection::open(database.live, SqliteConnection::kReadOnlyFlags);
    if (!connection)
      return std::unexpected(connection.error());
    if (auto attached = attach_copy(*connection, database.copy); !attached)
      return std::unexpected(attached.error());
    return new_backup_threads(*connection);
  }
  auto connection = SqliteConnection::open(fs::path(detail::database_copy_uri(database.copy)),
                                           SqliteConnection::kReadOnlyFlags);
  if (!connection)
    return std::unexpected(connection.error());
  std::vector<std::string> ids;
  auto columns = list_table_columns(*connection, "main", "threads");
  if (!columns)
    return std::unexpected(columns.error());
  if (std::ranges::find(*columns, "id") == columns->end())
    return ids;
  return read_ids(*connection, "SELECT id FROM threads");
}

}  // namespace

namespace detail {

std::expected<std::optional<std::string>, std::string> check_database_file(const fs::path& path,
                                                                           bool copy) {
  auto first = read_database_once(path, copy);
  if (!first || !*first)
    return first;
  // SQLite reports a read that failed with EIO as a damaged file: only a second reading that
  // finds the same tells damage from a failed read.
  auto second = read_database_once(path, copy);
  if (!second)
    return second;
  if (!*second)
    return std::unexpected(**first);
  return first;
}

std::expected<PreparedMerges, std::string> prepare_database_merges(const fs::path& codex_home,
                                                                   const fs::path& archive,
                                                                   const Manifest& manifest,
                                                                   DatabaseCopies& copies) {
  PreparedMerges out;
  BackupArchiveReader reader;
  bool opened = false;
  for (const ManifestFile& file : manifest.files) {
    const bool state = file.path == kCodexStateDatabase;
    if (!state && !is_thread_database_entry(file.path))
      continue;
    PreparedDatabase database{&file, codex_home / file.path, {}, std::nullopt};
    const bool live_exists = check_path_exists(database.live);
    if (!state && !live_exists)
      continue;  // written whole from the archive
    auto fail = [&](const std::string& why) -> std::expected<PreparedMerges, std::string> {
      return std::unexpected("合并 " + file.path + " 失败：" + why);
    };
    if (!opened) {
      if (auto open = reader.open(archive); !open)
        return fail(open.error());
      opened = true;
    }
    database.copy = copies.add(database.live);
    if (auto extracted = extract_listed_file(reader, file, database.copy, kOwnerOnlyFileMode);
        !extracted)
      return fail(extracted.error());
    auto backup_damage = check_database_file(database.copy, true);
    if (!backup_damage)
      return fail(backup_damage.error());
    std::optional<std::string> live_damage;
    if (live_exists) {
      auto checked = check_database_file(database.live, false);
      if (!checked)
        return fail(checked.error());
      live_damage = std::move(*checked);
    }
    if (live_damage)
      database.left_alone = left_alone_note(file.path, true, *live_damage);
    else if (*backup_damage)
      database.left_alone = left_alone_note(file.path, false, **backup_damage);
    if (!state) {
      out.thread_databases.push_back(std::move(database));
      continue;
    }
    if (!*backup_damage && !live_damage) {
      auto threads = threads_to_bring_in(database, live_exists);
      if (!threads)
        return fail(threads.error());
      out.threads_brought_in = std::move(*threads);
    }
    if (live_exists)
      out.state = std::move(database);
  }
  return out;
}

std::expected<DatabaseMerge, std::string> merge_prepared_state_database(
    const PreparedDatabase& database) {
  auto connection = SqliteConnection::open_held(database.live);
  if (!connection)
    return std::unexpected(connection.error());
  if (auto attached = attach_copy(*connection, database.copy); !attached)
    return std::unexpected(attached.error());
  return merge_attached(*connection);
}

}  // namespace detail

std::expected<DatabaseMerge, std::string> merge_state_database(const fs::path& live_db,
                                                               std::string_view backup_bytes) {
  detail::DatabaseCopies copies;
  detail::PreparedDatabase database{nullptr, live_db, copies.add(live_db), std::nullopt};
  if (auto written = write_file_atomically(database.copy, backup_bytes, kOwnerOnlyFileMode);
      !written)
    return std::unexpected(std::move(written.error().text));
  auto backup_damage = detail::check_database_file(database.copy, true);
  if (!backup_damage)
    return std::unexpected(backup_damage.error());
  auto live_damage = detail::check_database_file(live_db, false);
  if (!live_damage)
    return std::unexpected(live_damage.error());
  if (*live_damage || *backup_damage) {
    DatabaseMerge merge;
    merge.left_alone =
        *live_damage ? left_alone_note(std::string(kCodexStateDatabase), true, **live_damage)
                     : left_alone_note(std::string(kCodexStateDatabase), false, **backup_damage);
    return merge;
  }
  return detail::merge_prepared_state_database(database);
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
  auto connection = SqliteConnection::open_held(database);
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
  auto read_rows = [&] {
    return for_each_row(*query, [&](const SqliteStatement& row) {
      if (auto id = row.column_text(0))
        consider(std::move(*id), row.column_text(1));
    });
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

  auto applied = run_in_transaction(*connection, [&]() -> std::expected<void, std::string> {
    auto update = connection->prepare("UPDATE threads SET rollout_path = ?1 WHERE id = ?2");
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
  });
  if (!applied)
    return std::unexpected(applied.error());
  return changes.size();
}

}  // namespace velmora
