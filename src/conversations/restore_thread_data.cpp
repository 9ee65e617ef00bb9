// Codex's per-thread data of the threads a restore brings back: their rows of the per-thread
// databases (history, goals, queue) merged from the backup, and a live history that no longer
// describes its rollout dropped for Codex to build again.
#include "conversations/restore.h"

#include "conversations/backup_validation.h"
#include "conversations/conversation_text.h"
#include "conversations/restore_internal.h"
#include "core/codex_paths.h"
#include "util/file_helpers.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

using detail::kMigrationsTable;
using detail::shared_table_columns;
using detail::sql_column_list;

// What a thread's history rows are compared with: its rollout's length and the turns it holds.
struct RolloutFacts {
  std::uint64_t size = 0;
  std::unordered_set<std::string> turns;
};

// None when the rollout cannot be read as text lines (a compressed one, say): its history is then
// left as it is.
std::optional<RolloutFacts> read_rollout_facts(const fs::path& rollout) {
  if (rollout.extension() != kCodexRolloutExtension)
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

// The facts of each thread's rollout that can be read, by thread.
std::map<std::string, RolloutFacts> facts_of_rollouts(
    const std::map<std::string, fs::path>& rollouts) {
  std::map<std::string, RolloutFacts> facts;
  for (const auto& [thread, rollout] : rollouts) {
    if (auto read = read_rollout_facts(rollout))
      facts.emplace(thread, std::move(*read));
  }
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
  if (auto done = for_each_row(statement, [](const SqliteStatement&) {}); !done)
    return std::unexpected(done.error());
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
    auto beyond = [&](const SqliteStatement& statement, int column) {
      return !statement.column_is_null(column) &&
             (statement.column_int64(column) < 0 ||
              static_cast<std::uint64_t>(statement.column_int64(column)) > facts.size);
    };
    bool matching = true;
    if (projection_) {
      if (auto bound = projection_->bind_text(1, thread); !bound)
        return std::unexpected(bound.error());
      auto read = for_each_row(*projection_, [&](const SqliteStatement& row) {
        if (beyond(row, 0))
          matching = false;
      });
      if (!read)
        return std::unexpected(read.error());
      if (auto reset = projection_->reset(); !reset)
        return std::unexpected(reset.error());
    }
    if (turns_) {
      if (auto bound = turns_->bind_text(1, thread); !bound)
        return std::unexpected(bound.error());
      auto read = for_each_row(*turns_, [&](const SqliteStatement& row) {
        auto turn = row.column_as_text(0);
        if (!turn || !facts.turns.contains(*turn) || beyond(row, 1) || beyond(row, 2))
          matching = false;
      });
      if (!read)
        return std::unexpected(read.error());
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
  auto dropped = run_in_transaction(connection, [&]() -> std::expected<void, std::string> {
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
  });
  if (!dropped)
    return std::unexpected(dropped.error());
  return stale;
}

// Whether a schema holds the turns' details by thread: a "turns" table naming its thread in
// "rollout", keyed by "id", and the "facts" of each turn in "turn".
std::expected<bool, std::string> has_turn_details(SqliteConnection& connection,
                                                  std::string_view schema) {
  auto tables = list_sqlite_tables(connection, schema);
  if (!tables)
    return std::unexpected(tables.error());
  if (!tables->contains("turns"))
    return false;
  auto columns = list_table_columns(connection, schema, "turns");
  if (!columns)
    return std::unexpected(columns.error());
  for (std::string_view column : {"id", "rollout", "turn_id"}) {
    if (std::ranges::find(*columns, column) == columns->end())
      return false;
  }
  return true;
}

// The backup's turns of the restored threads (temp.velmora_restored_threads) that the live
// "turns" table lacks, under ids of the live table's own, then the backup's facts of every such
// turn, pointed at the live turn of the same thread and turn id.
std::expected<std::int64_t, std::string> merge_turn_rows(SqliteConnection& connection) {
  for (std::string_view schema : {"main", "backupdb"}) {
    auto has = has_turn_details(connection, schema);
    if (!has)
      return std::unexpected(has.error());
    if (!*has)
      return 0;
  }
  auto shared = shared_table_columns(connection, "turns");
  if (!shared)
    return std::unexpected(shared.error());
  std::erase(*shared, "id");
  const std::string columns = sql_column_list(*shared);
  auto turns = connection.execute(
      "INSERT OR IGNORE INTO main.turns (" + columns + ") SELECT " + columns +
      " FROM backupdb.turns AS b WHERE b.rollout IN (SELECT id FROM temp.velmora_restored_threads)"
      " AND NOT EXISTS (SELECT 1 FROM main.turns AS l"
      " WHERE l.rollout = b.rollout AND l.turn_id = b.turn_id)");
  if (!turns)
    return std::unexpected(turns.error());
  std::int64_t inserted = *turns;
  auto tables = list_sqlite_tables(connection, "main");
  if (!tables)
    return std::unexpected(tables.error());
  if (!tables->contains("facts"))
    return inserted;
  auto fact_columns = shared_table_columns(connection, "facts");
  if (!fact_columns)
    return std::unexpected(fact_columns.error());
  if (std::ranges::find(*fact_columns, "turn") == fact_columns->end())
    return inserted;
  std::erase(*fact_columns, "turn");
  std::string selected = "l.id";
  for (const auto& column : quote_sql_identifiers(*fact_columns))
    selected += ", f." + column;
  fact_columns->insert(fact_columns->begin(), "turn");
  auto facts =
      connection.execute("INSERT OR IGNORE INTO main.facts (" + sql_column_list(*fact_columns) +
                         ") SELECT " + selected +
                         " FROM backupdb.facts AS f JOIN backupdb.turns AS b ON b.id = f.turn"
                         " JOIN main.turns AS l ON l.rollout = b.rollout AND l.turn_id = b.turn_id"
                         " WHERE b.rollout IN (SELECT id FROM temp.velmora_restored_threads)");
  if (!facts)
    return std::unexpected(facts.error());
  return inserted + *facts;
}

// Drops the live turns (and their facts) of each of `threads` that its rollout does not hold:
// Codex does not make them again, and a turn the rollout lacks is one of a newer rollout.
// Returns the turns dropped.
std::expected<std::int64_t, std::string> drop_stale_turns(
    SqliteConnection& connection,
    const std::map<std::string, RolloutFacts>& threads) {
  auto has = has_turn_details(connection, "main");
  if (!has)
    return std::unexpected(has.error());
  if (!*has || threads.empty())
    return 0;
  std::vector<std::int64_t> stale;
  {
    auto query = connection.prepare("SELECT id, turn_id FROM main.turns WHERE rollout = ?1");
    if (!query)
      return std::unexpected(query.error());
    for (const auto& [thread, facts] : threads) {
      if (auto bound = query->bind_text(1, thread); !bound)
        return std::unexpected(bound.error());
      auto read = for_each_row(*query, [&](const SqliteStatement& row) {
        auto turn = row.column_as_text(1);
        if (!turn || !facts.turns.contains(*turn))
          stale.push_back(row.column_int64(0));
      });
      if (!read)
        return std::unexpected(read.error());
      if (auto reset = query->reset(); !reset)
        return std::unexpected(reset.error());
    }
  }
  if (stale.empty())
    return 0;
  auto tables = list_sqlite_tables(connection, "main");
  if (!tables)
    return std::unexpected(tables.error());
  auto dropped = run_in_transaction(connection, [&]() -> std::expected<void, std::string> {
    std::vector<std::string> statements;
    if (tables->contains("facts"))
      statements.push_back("DELETE FROM main.facts WHERE turn = ?1");
    statements.push_back("DELETE FROM main.turns WHERE id = ?1");
    for (const auto& sql : statements) {
      auto statement = connection.prepare(sql);
      if (!statement)
        return std::unexpected(statement.error());
      for (std::int64_t id : stale) {
        if (auto bound = statement->bind_int64(1, id); !bound)
          return std::unexpected(bound.error());
        if (auto done = for_each_row(*statement, [](const SqliteStatement&) {}); !done)
          return std::unexpected(done.error());
        if (auto reset = statement->reset(); !reset)
          return std::unexpected(reset.error());
      }
    }
    return {};
  });
  if (!dropped)
    return std::unexpected(dropped.error());
  return static_cast<std::int64_t>(stale.size());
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
    auto shared = shared_table_columns(connection, table);
    if (!shared)
      return std::unexpected(shared.error());
    if (std::ranges::find(*shared, "thread_id") == shared->end())
      continue;
    const std::string columns = sql_column_list(*shared);
    const std::string name = quote_sql_identifier(table);
    auto done =
        connection.execute("INSERT OR IGNORE INTO main." + name + " (" + columns + ") SELECT " +
                           columns + " FROM backupdb." + name +
                           " WHERE thread_id IN (SELECT id FROM temp.velmora_restored_threads)");
    if (!done)
      return std::unexpected(done.error());
    inserted += *done;
  }
  auto turns = merge_turn_rows(connection);
  if (!turns)
    return std::unexpected(turns.error());
  inserted += *turns;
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
  auto connection = SqliteConnection::open_held(live_db);
  if (!connection)
    return std::unexpected(connection.error());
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
  {
    auto attach = connection->prepare("ATTACH DATABASE ?1 AS backupdb");
    if (!attach)
      return std::unexpected(attach.error());
    if (auto bound = attach->bind_text(1, detail::database_copy_uri(backup_copy)); !bound)
      return std::unexpected(bound.error());
    if (auto done = attach->step(); !done)
      return std::unexpected(done.error());
  }
  auto inserted = merge_thread_rows(*connection, threads);
  if (!inserted)
    return std::unexpected(inserted.error());
  merge.inserted = *inserted;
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
  const auto facts = facts_of_rollouts(rollouts);
  auto connection = SqliteConnection::open_held(database);
  if (!connection)
    return std::unexpected(connection.error());
  return drop_stale_history(*connection, facts);
}

std::expected<std::int64_t, std::string> reset_stale_turn_details(
    const fs::path& codex_home,
    const std::map<std::string, fs::path>& rollouts) {
  const fs::path database = codex_home / kCodexTurnMetadataDatabase;
  if (!check_path_exists(database) || rollouts.empty())
    return 0;
  const auto facts = facts_of_rollouts(rollouts);
  auto connection = SqliteConnection::open_held(database);
  if (!connection)
    return std::unexpected(connection.error());
  return drop_stale_turns(*connection, facts);
}

namespace {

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
  auto read = for_each_row(*query, [&](const SqliteStatement& row) {
    if (auto id = row.column_text(0))
      ids.push_back(std::move(*id));
  });
  if (!read)
    return std::nullopt;
  return ids;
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

namespace detail {

std::optional<std::string> restored_rollout_thread(std::string_view path) {
  if (!is_in_codex_session_folder(path))
    return std::nullopt;
  auto name = parse_rollout_file_name(path.substr(path.rfind('/') + 1));
  if (!name || !name->thread_id)
    return std::nullopt;
  return std::string(*name->thread_id);
}

std::expected<ThreadDataRestore, std::string> restore_thread_data(
    const fs::path& codex_home,
    const std::set<std::string>& brought_back,
    const std::map<std::string, std::vector<fs::path>>& listed_rollouts,
    const std::vector<PreparedDatabase>& databases,
    bool history_written_whole) {
  ThreadDataRestore restore;
  const auto rollouts = locate_rollouts(codex_home, brought_back, listed_rollouts);
  std::set<std::string> left_alone;  // the live files that are not touched
  for (const PreparedDatabase& database : databases) {
    if (database.left_alone) {
      restore.notes.push_back(*database.left_alone);
      left_alone.insert(database.file->path);
      continue;
    }
    if (brought_back.empty())
      continue;  // no thread of theirs to merge: the live files stay untouched
    auto merged = merge_thread_database(database.live, database.copy, brought_back, rollouts);
    if (!merged)
      return std::unexpected("合并 " + database.file->path + " 失败：" + merged.error());
    restore.inserted += static_cast<std::uint64_t>(merged->inserted);
    restore.history_reset.insert(merged->history_reset.begin(), merged->history_reset.end());
  }
  // Last, the history and the turn details of every thread brought back (of every thread, when
  // the history database was written whole) are checked against its rollout as it now is.
  auto checked = rollouts;
  if (history_written_whole) {
    if (auto all = state_thread_ids(codex_home)) {
      std::set<std::string> every(all->begin(), all->end());
      for (auto& [thread, path] : locate_rollouts(codex_home, every, listed_rollouts))
        checked.try_emplace(thread, std::move(path));
    }
  }
  if (!left_alone.contains(std::string(kCodexThreadHistoryDatabase))) {
    auto reset = reset_stale_thread_history(codex_home, checked);
    if (!reset)
      return std::unexpected("检查 " + std::string(kCodexThreadHistoryDatabase) + " 失败：" +
                             reset.error());
    restore.history_reset.insert(reset->begin(), reset->end());
  }
  if (!left_alone.contains(std::string(kCodexTurnMetadataDatabase))) {
    auto dropped = reset_stale_turn_details(codex_home, checked);
    if (!dropped)
      return std::unexpected("检查 " + std::string(kCodexTurnMetadataDatabase) + " 失败：" +
                             dropped.error());
  }
  return restore;
}

}  // namespace detail

}  // namespace velmora
