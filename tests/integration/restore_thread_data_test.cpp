// A restore that brings threads back whole: their rollout paths pointed at the data folder they
// are restored into, their rows of Codex's per-thread databases (history, goal, queue) backed up
// and merged, and a live history that no longer matches the restored rollout dropped.
#include "conversations/backup_archive.h"
#include "conversations/restore.h"

#include "codex_folder.h"
#include "support/app_fixture.h"
#include "support/codex_data.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Codex's state database, and its per-thread databases that a test touches, all pass SQLite's
// own check.
void expect_databases_intact(const fs::path& codex_home) {
  for (const char* name : {"state_5.sqlite", "thread_history_1.sqlite", "goals_1.sqlite",
                           "queue_1.sqlite", "turn_metadata_1.sqlite"}) {
    const fs::path db = codex_home / name;
    if (fs::exists(db)) {
      EXPECT_EQ(test::query_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"})
          << name;
    }
  }
}

// One Codex data folder in a home of its own, and the backup folder inside it.
struct Home {
  test::TempHome home;
  fs::path codex_home = home.path() / ".codex";
  fs::path backup_dir = codex_home / "backups" / "velmora-conversations";
  test::CodexDataFolder data{codex_home};

  // The rollout path as Codex stores it: absolute, in this data folder.
  std::string absolute(const std::string& relative) const {
    return (codex_home / relative).string();
  }
  void set_rollout_path(const std::string& id, const std::string& path) {
    test::run_sql(codex_home / "state_5.sqlite",
                  "UPDATE threads SET rollout_path = '" + path + "' WHERE id = '" + id + "';");
  }
  std::map<std::string, std::string> rollout_paths() {
    std::map<std::string, std::string> out;
    for (const auto& row :
         test::query_rows(codex_home / "state_5.sqlite", "SELECT id, rollout_path FROM threads")) {
      auto bar = row.find('|');
      out[row.substr(0, bar)] = row.substr(bar + 1);
    }
    return out;
  }
};

// The log lines the restore sent to the page.
std::vector<std::string> logged(test::HeadlessApp& app) {
  std::vector<std::string> out;
  for (const auto& m : app.messages()) {
    if (m.value("type", "") == "log")
      out.push_back(m.value("message", ""));
  }
  return out;
}

// Codex 0.169's per-thread databases, as its migrations leave them (the parts a restore reads).
constexpr const char* kHistorySchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
    " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
    "CREATE TABLE thread_turns (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL,"
    " rollout_ordinal INTEGER NOT NULL, status TEXT NOT NULL, error_json TEXT, started_at INTEGER,"
    " completed_at INTEGER, duration_ms INTEGER, first_user_item_id TEXT,"
    " final_agent_item_id TEXT, rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER,"
    " rollout_end_byte_offset INTEGER, root_turn_id TEXT, PRIMARY KEY (thread_id, turn_id));"
    "CREATE UNIQUE INDEX idx_thread_turns_page ON thread_turns(thread_id, rollout_ordinal);"
    "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT NOT NULL,"
    " item_id TEXT NOT NULL, rollout_ordinal INTEGER NOT NULL, created_at_ms INTEGER NOT NULL,"
    " item_json TEXT NOT NULL, item_type TEXT NOT NULL DEFAULT '',"
    " updated_at_ordinal INTEGER NOT NULL DEFAULT 0, started_at_ms INTEGER,"
    " completed_at_ms INTEGER, PRIMARY KEY (thread_id, turn_id, item_id));"
    "CREATE UNIQUE INDEX idx_thread_items_page ON thread_items(thread_id, rollout_ordinal);"
    "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY,"
    " next_rollout_byte_offset INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL);"
    "CREATE TABLE thread_realtime_items (thread_id TEXT NOT NULL, item_id TEXT NOT NULL,"
    " rollout_ordinal INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, item_type TEXT NOT NULL,"
    " item_json TEXT NOT NULL, PRIMARY KEY (thread_id, item_id));"
    "CREATE TRIGGER thread_realtime_items_projection_cleanup AFTER DELETE ON"
    " thread_history_projection_state BEGIN"
    " DELETE FROM thread_realtime_items WHERE thread_id = OLD.thread_id; END;";
constexpr const char* kGoalsSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
    " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
    "CREATE TABLE thread_goals (thread_id TEXT PRIMARY KEY NOT NULL, goal_id TEXT NOT NULL,"
    " objective TEXT NOT NULL, status TEXT NOT NULL CHECK(status IN ('active', 'paused',"
    " 'blocked', 'usage_limited', 'budget_limited', 'complete')), token_budget INTEGER,"
    " tokens_used INTEGER NOT NULL DEFAULT 0, time_used_seconds INTEGER NOT NULL DEFAULT 0,"
    " created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
    "CREATE TABLE thread_goal_continuation_deferrals (thread_id TEXT PRIMARY KEY NOT NULL"
    " REFERENCES thread_goals(thread_id) ON DELETE CASCADE);";
constexpr const char* kQueueSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
    " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
    "CREATE TABLE queued_items (id TEXT PRIMARY KEY NOT NULL, thread_id TEXT NOT NULL,"
    " payload_json TEXT NOT NULL, queue_order INTEGER NOT NULL, created_at_ms INTEGER NOT NULL,"
    " updated_at_ms INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX queued_items_thread_order_idx ON queued_items(thread_id, queue_order);"
    "CREATE TABLE queued_thread_revisions (revision INTEGER PRIMARY KEY AUTOINCREMENT,"
    " thread_id TEXT NOT NULL UNIQUE);"
    "CREATE TRIGGER queued_items_revision_after_insert AFTER INSERT ON queued_items BEGIN"
    " INSERT INTO queued_thread_revisions (thread_id) VALUES (NEW.thread_id)"
    " ON CONFLICT(thread_id) DO UPDATE SET revision ="
    " (SELECT COALESCE(MAX(revision), 0) + 1 FROM queued_thread_revisions); END;";

// Codex 0.177's per-turn details: no migration record; a thread's turns name it in "rollout",
// their facts go with them.
constexpr const char* kTurnMetadataSchema =
    "PRAGMA journal_mode=WAL; PRAGMA user_version=4096;"
    "CREATE TABLE turns (id INTEGER PRIMARY KEY, rollout TEXT NOT NULL, turn_id TEXT NOT NULL,"
    " position INTEGER NOT NULL, final_agent_ordinal INTEGER, UNIQUE(rollout, turn_id));"
    "CREATE INDEX private_turns ON turns(rollout, position) WHERE position < 0;"
    "CREATE TABLE facts (turn INTEGER NOT NULL REFERENCES turns(id) ON DELETE CASCADE,"
    " ordinal INTEGER NOT NULL, fact_index INTEGER NOT NULL, item_id TEXT, payload BLOB,"
    " PRIMARY KEY(turn, ordinal, fact_index));";

// The turn-detail rows of one turn (with `facts` facts) at `position` in its thread.
std::string turn_detail_sql(const std::string& thread,
                            const std::string& turn,
                            int position,
                            int facts) {
  std::string sql =
      "INSERT INTO turns (rollout, turn_id, position, final_agent_ordinal) VALUES ('" + thread +
      "', '" + turn + "', " + std::to_string(position) + ", 2);";
  for (int f = 0; f < facts; ++f)
    sql += "INSERT INTO facts VALUES ((SELECT id FROM turns WHERE rollout = '" + thread +
           "' AND turn_id = '" + turn + "'), 1, " + std::to_string(f) + ", 'item-" + turn +
           "', x'0" + std::to_string(f) + "');";
  return sql;
}

std::string migration_row(int version) {
  return "INSERT INTO _sqlx_migrations VALUES (" + std::to_string(version) +
         ", 'm', '2026-12-01 00:00:00', 1, x'00', 1);";
}

// The history rows of one turn of a thread, ending at `end` bytes into its rollout.
std::string history_turn_sql(const std::string& thread,
                             const std::string& turn,
                             int ordinal,
                             long long end) {
  const std::string o = std::to_string(ordinal);
  return "INSERT INTO thread_turns (thread_id, turn_id, rollout_ordinal, status,"
         " rollout_byte_offset, rollout_end_byte_offset) VALUES ('" +
         thread + "', '" + turn + "', " + o + ", 'completed', 0, " + std::to_string(end) + ");" +
         "INSERT INTO thread_items (thread_id, turn_id, item_id, rollout_ordinal, created_at_ms,"
         " item_json, item_type) VALUES ('" +
         thread + "', '" + turn + "', 'item-" + turn + "', " + o +
         ", 1, '{\"type\":\"userMessage\"}', 'userMessage');" +
         "INSERT INTO thread_history_projection_state VALUES ('" + thread + "', " +
         std::to_string(end) + ", " + o +
         ") ON CONFLICT(thread_id) DO UPDATE SET"
         " next_rollout_byte_offset = excluded.next_rollout_byte_offset,"
         " next_rollout_ordinal = excluded.next_rollout_ordinal;";
}

// A paginated rollout of `turns` turns (ids "{thread}-turn-N").
std::string rollout_text(const std::string& thread, int turns) {
  std::string text = test::session_meta_line(thread) + "\n";
  for (int n = 1; n <= turns; ++n) {
    const std::string turn = thread + "-turn-" + std::to_string(n);
    text += R"({"timestamp":"2026-03-02T09:15:05.021Z","ordinal":)" + std::to_string(2 * n - 1) +
            R"(,"type":"event_msg","payload":{"type":"task_started","turn_id":")" + turn + "\"}}\n";
    text += R"({"timestamp":"2026-03-02T09:15:09.880Z","ordinal":)" + std::to_string(2 * n) +
            R"(,"type":"event_msg","payload":{"type":"task_complete","turn_id":")" + turn +
            "\"}}\n";
  }
  return text;
}

TEST(RestoreThreadData, RolloutPathsOfAnotherHomeFollowTheRestoredFiles) {
  const std::string active = test::make_thread_id(1), archived = test::make_thread_id(2),
                    gone = test::make_thread_id(3), local = test::make_thread_id(4),
                    escaping = test::make_thread_id(5);
  Home old_home;
  old_home.data.create_state_db({{active}, {archived, 1}, {gone}, {escaping}});
  const std::string active_file = old_home.data.add_rollout(active);
  const std::string archived_file = old_home.data.add_rollout(archived, true);
  old_home.set_rollout_path(active, old_home.absolute(active_file));
  old_home.set_rollout_path(archived, old_home.absolute(archived_file));
  // A rollout that the backup does not hold, and a path that would climb out of the folder.
  old_home.set_rollout_path(gone, old_home.absolute("sessions/2026/03/02/rollout-gone.jsonl"));
  old_home.set_rollout_path(escaping, old_home.absolute("sessions/../../../etc/hostname"));
  test::HeadlessApp backup_app;
  auto backup = backup_conversations(old_home.codex_home, old_home.backup_dir, backup_app.reporter);
  ASSERT_TRUE(backup) << backup.error();
  const fs::path archive = (*backup)["path"].get<std::string>();
  const auto old_paths = old_home.rollout_paths();

  struct Case {
    std::string name;
    bool live_data;  // the new folder holds a thread of its own before the restore
  };
  for (const Case& c : std::vector<Case>{{"empty_folder", false}, {"live_data", true}}) {
    SCOPED_TRACE(c.name);
    Home new_home;
    std::string local_elsewhere;
    if (c.live_data) {
      // A live thread whose path names another folder is the user's own: never touched.
      new_home.data.create_state_db({{local}});
      const std::string local_file = new_home.data.add_rollout(local);
      local_elsewhere = "/srv/other/.codex/" + local_file;
      new_home.set_rollout_path(local, local_elsewhere);
      new_home.data.write(active_file.substr(0, active_file.rfind('/')) + "/keep.txt", "x");
    }
    fs::create_directories(new_home.backup_dir);
    fs::copy_file(archive, new_home.backup_dir / archive.filename());
    test::HeadlessApp app;

    auto result = restore_conversations(new_home.codex_home, new_home.backup_dir, app.reporter);
    ASSERT_TRUE(result) << result.error();

    auto paths = new_home.rollout_paths();
    EXPECT_EQ(paths.at(active), new_home.absolute(active_file));
    EXPECT_EQ(paths.at(archived), new_home.absolute(archived_file));
    EXPECT_TRUE(fs::is_regular_file(paths.at(active)));
    EXPECT_TRUE(fs::is_regular_file(paths.at(archived)));
    EXPECT_EQ(paths.at(gone), old_paths.at(gone));
    EXPECT_EQ(paths.at(escaping), old_paths.at(escaping));
    if (c.live_data) {
      EXPECT_EQ(paths.at(local), local_elsewhere);
    }
    EXPECT_EQ((*result)["rolloutPathsRewritten"], 2) << result->dump();
    auto lines = logged(app);
    EXPECT_NE(std::ranges::find(
                  lines, "已将 2 个恢复的对话的会话文件路径改为当前 Codex 数据目录中的位置。"),
              lines.end());
    expect_databases_intact(new_home.codex_home);
  }
}

// Codex's per-thread databases go into the backup as the state database does: a snapshot taken
// while Codex holds them open, rows still in the write-ahead log included, listed with length
// and digest. The restore brings back the rows of the threads it brings back, and never Codex's
// migration record.
TEST(RestoreThreadData, PerThreadDatabasesAreBackedUpAndMergedForTheThreadsBroughtBack) {
  const std::string kept = test::make_thread_id(1), deleted = test::make_thread_id(2),
                    live_only = test::make_thread_id(3);
  Home old_home;
  old_home.data.create_state_db({{kept}, {deleted}});
  const std::string kept_file = old_home.data.add_rollout(kept);
  const std::string deleted_file = old_home.data.add_rollout(deleted, false, "2026/03/01");
  old_home.data.write(kept_file, rollout_text(kept, 1));
  old_home.data.write(deleted_file, rollout_text(deleted, 1));
  const std::string kept_turn = kept + "-turn-1", deleted_turn = deleted + "-turn-1";
  const fs::path history = old_home.codex_home / "thread_history_1.sqlite";
  const fs::path goals = old_home.codex_home / "goals_1.sqlite";
  const fs::path queue = old_home.codex_home / "queue_1.sqlite";
  test::run_sql(history, std::string(kHistorySchema) + migration_row(1));
  test::run_sql(goals, std::string(kGoalsSchema) + migration_row(1));
  test::run_sql(queue, std::string(kQueueSchema) + migration_row(1));
  // Codex is "running": its rows sit in the write-ahead logs of connections still open.
  std::vector<sqlite3*> open_connections;
  auto write_held = [&](const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    open_connections.push_back(handle);
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
  };
  const long long kept_size =
      static_cast<long long>(test::read_file(old_home.codex_home / kept_file).size());
  const long long deleted_size =
      static_cast<long long>(test::read_file(old_home.codex_home / deleted_file).size());
  write_held(history, history_turn_sql(deleted, deleted_turn, 1, deleted_size) +
                          history_turn_sql(kept, kept_turn, 1, kept_size));
  write_held(goals, "INSERT INTO thread_goals VALUES ('" + deleted +
                        "', 'g1', 'ship it', 'active', 5000, 10, 2, 1, 2);"
                        "INSERT INTO thread_goals VALUES ('" +
                        kept +
                        "', 'g2', 'backup goal', 'paused', NULL, 0, 0, 1, 2);"
                        "INSERT INTO thread_goal_continuation_deferrals VALUES ('" +
                        deleted + "');");
  write_held(queue, "INSERT INTO queued_items VALUES ('q1', '" + deleted +
                        "', '{\"text\":\"and then?\"}', 1, 1, 1);");
  ASSERT_TRUE(fs::exists(fs::path(history.native() + "-wal")));
  ASSERT_GT(fs::file_size(fs::path(goals.native() + "-wal")), 0u);

  test::HeadlessApp backup_app;
  auto backup = backup_conversations(old_home.codex_home, old_home.backup_dir, backup_app.reporter);
  for (sqlite3* handle : open_connections)
    sqlite3_close(handle);
  ASSERT_TRUE(backup) << backup.error();
  const fs::path archive = (*backup)["path"].get<std::string>();

  // Listed with length and digest, each a database holding the rows of the write-ahead log.
  std::map<std::string, std::string> entries;
  for (auto& e : test::read_zip(archive))
    entries[e.name] = e.bytes;
  const json manifest = json::parse(entries.at("manifest.json"));
  std::map<std::string, json> listed;
  for (const auto& file : manifest["files"])
    listed[file["path"]] = file;
  for (const char* name : {"thread_history_1.sqlite", "goals_1.sqlite", "queue_1.sqlite"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(entries.contains(name));
    EXPECT_EQ(listed.at(name)["length"], entries.at(name).size());
    EXPECT_EQ(listed.at(name)["sha256"], test::sha256_of(entries.at(name)));
    const fs::path copy = old_home.home.path() / (std::string("copy-") + name);
    test::write_file(copy, entries.at(name));
    EXPECT_EQ(test::query_rows(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  for (const char* name : {"memories_1.sqlite", "logs_2.sqlite", "goals_1.sqlite-wal"})
    EXPECT_FALSE(entries.contains(name)) << name;
  {
    const fs::path copy = old_home.home.path() / "copy-goals_1.sqlite";
    EXPECT_EQ(test::query_rows(copy, "SELECT thread_id, objective FROM thread_goals ORDER BY 2"),
              (std::vector<std::string>{kept + "|backup goal", deleted + "|ship it"}));
  }

  // Into an empty folder at another home: every database comes back whole.
  {
    Home new_home;
    fs::create_directories(new_home.backup_dir);
    fs::copy_file(archive, new_home.backup_dir / archive.filename());
    test::HeadlessApp app;
    auto result = restore_conversations(new_home.codex_home, new_home.backup_dir, app.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::query_rows(new_home.codex_home / "queue_1.sqlite",
                               "SELECT id, thread_id FROM queued_items"),
              std::vector<std::string>{"q1|" + deleted});
    EXPECT_EQ(test::query_rows(new_home.codex_home / "thread_history_1.sqlite",
                               "SELECT thread_id, turn_id FROM thread_turns ORDER BY 1"),
              (std::vector<std::string>{kept + "|" + kept_turn, deleted + "|" + deleted_turn}));
    EXPECT_FALSE(result->contains("historyReset")) << result->dump();
    expect_databases_intact(new_home.codex_home);
  }

  // Into the live data after a delete that took the thread's rows and rollout: its rows come
  // back, the live rows of the other threads stay as they are, the migration record is Codex's.
  fs::remove(old_home.codex_home / deleted_file);
  test::run_sql(old_home.codex_home / "state_5.sqlite",
                "DELETE FROM threads WHERE id = '" + deleted + "';");
  test::run_sql(history, "DELETE FROM thread_turns WHERE thread_id = '" + deleted +
                             "'; DELETE FROM thread_items WHERE thread_id = '" + deleted +
                             "'; DELETE FROM thread_history_projection_state WHERE thread_id = '" +
                             deleted + "';" + migration_row(2));
  test::run_sql(goals,
                "DELETE FROM thread_goals; DELETE FROM thread_goal_continuation_deferrals;"
                "INSERT INTO thread_goals VALUES ('" +
                    kept +
                    "', 'g3', 'live goal', 'active', NULL, 0, 0, 1, 3);"
                    "INSERT INTO thread_goals VALUES ('" +
                    live_only + "', 'g4', 'other', 'active', NULL, 0, 0, 1, 3);");
  test::run_sql(queue, "DELETE FROM queued_items;");
  const auto goal_migrations = test::query_rows(goals, "SELECT version FROM _sqlx_migrations");
  test::run_sql(goals, "DELETE FROM _sqlx_migrations;" + migration_row(7));
  test::HeadlessApp app;
  auto result = restore_conversations(old_home.codex_home, old_home.backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(
      test::query_rows(goals, "SELECT thread_id, objective FROM thread_goals ORDER BY 1"),
      (std::vector<std::string>{kept + "|live goal", deleted + "|ship it", live_only + "|other"}));
  EXPECT_EQ(test::query_rows(goals, "SELECT thread_id FROM thread_goal_continuation_deferrals"),
            std::vector<std::string>{deleted});
  EXPECT_EQ(test::query_rows(goals, "SELECT version FROM _sqlx_migrations"),
            std::vector<std::string>{"7"});
  EXPECT_EQ(test::query_rows(queue, "SELECT id, thread_id, payload_json FROM queued_items"),
            std::vector<std::string>{"q1|" + deleted + "|{\"text\":\"and then?\"}"});
  EXPECT_EQ(test::query_rows(history, "SELECT thread_id, turn_id FROM thread_turns ORDER BY 1"),
            (std::vector<std::string>{kept + "|" + kept_turn, deleted + "|" + deleted_turn}));
  EXPECT_EQ(test::query_rows(history, "SELECT count(*) FROM thread_items"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(test::query_rows(history, "SELECT version FROM _sqlx_migrations ORDER BY 1"),
            (std::vector<std::string>{"1", "2"}));
  // The thread's row, its rollout, and its rows of the three databases: 1 + 1 + (2 + 1 + 3).
  EXPECT_EQ((*result)["restored"], 8) << result->dump();
  for (const auto& name : fs::directory_iterator(old_home.codex_home))
    EXPECT_FALSE(name.path().filename().string().find(".backup-") != std::string::npos)
        << name.path();
  expect_databases_intact(old_home.codex_home);
}

// A delete, then a restore of an older backup: the live history still holds the turns of the
// newer rollout, which the restored one does not. That history gives way, to the backup's rows
// when the backup has them, else to nothing, so that Codex builds it again from the rollout; a
// history that describes the restored rollout stays.
TEST(RestoreThreadData, ALiveHistoryThatDoesNotMatchTheRestoredRolloutIsDropped) {
  struct Case {
    std::string name;
    int live_turns;             // turns in the live history (and in the rollout that was deleted)
    bool backup_has_history;    // the archive holds thread_history_1.sqlite
    long long live_offset_add;  // added to the live projection offset
    std::vector<std::string> turns_after;
    bool reset;
  };
  const std::string t = test::make_thread_id(9);
  const std::string t1 = t + "-turn-1", t2 = t + "-turn-2";
  const std::vector<Case> cases{
      {"newer_history_backup_rows_come_in", 2, true, 0, {t1}, true},
      {"newer_history_no_history_in_backup", 2, false, 0, {}, true},
      {"offset_beyond_the_end", 1, false, 1, {}, true},
      {"matching_history_stays", 1, false, 0, {t1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.data.create_state_db({{t}});
    const std::string relative = "sessions/2026/03/02/rollout-2026-03-02T09-15-04-" + t + ".jsonl";
    h.set_rollout_path(t, h.absolute(relative));
    const std::string older = rollout_text(t, 1);
    h.data.write(relative, older);
    const fs::path history = h.codex_home / "thread_history_1.sqlite";
    test::run_sql(history, std::string(kHistorySchema) + migration_row(1) +
                               history_turn_sql(t, t1, 1, static_cast<long long>(older.size())));
    test::HeadlessApp backup_app;
    auto backup = backup_conversations(h.codex_home, h.backup_dir, backup_app.reporter);
    ASSERT_TRUE(backup) << backup.error();
    const fs::path archive = (*backup)["path"].get<std::string>();
    if (!c.backup_has_history) {
      // The same archive as an older backup, without the history database.
      std::vector<test::ZipEntry> entries;
      json manifest;
      for (auto& e : test::read_zip(archive)) {
        if (e.name == "manifest.json")
          manifest = json::parse(e.bytes);
        else if (e.name != "thread_history_1.sqlite")
          entries.push_back(e);
      }
      json files = json::array();
      for (const auto& f : manifest["files"])
        if (f["path"] != "thread_history_1.sqlite")
          files.push_back(f);
      manifest["files"] = files;
      entries.push_back({"manifest.json", manifest.dump(2)});
      fs::remove(archive);
      test::write_zip(archive, entries);
    }

    // Codex went on: the thread grew to its live turns, then "/thread/delete" removed its
    // rollout and index line but left its rows and history.
    const std::string newer = rollout_text(t, c.live_turns);
    test::run_sql(history,
                  "DELETE FROM thread_turns; DELETE FROM thread_items;"
                  "DELETE FROM thread_history_projection_state;");
    std::string live_sql;
    for (int n = 1; n <= c.live_turns; ++n)
      live_sql += history_turn_sql(t, t + "-turn-" + std::to_string(n), n,
                                   static_cast<long long>(n == c.live_turns ? newer.size() : 10));
    live_sql +=
        "UPDATE thread_history_projection_state SET next_rollout_byte_offset ="
        " next_rollout_byte_offset + " +
        std::to_string(c.live_offset_add) + ";";
    test::run_sql(history, live_sql);
    fs::remove(h.codex_home / relative);
    test::HeadlessApp app;

    auto result = restore_conversations(h.codex_home, h.backup_dir, app.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(h.data.read(relative), older);
    std::vector<std::string> expected_turns;
    for (const auto& turn : c.turns_after)
      expected_turns.push_back(t + "|" + turn);
    EXPECT_EQ(test::query_rows(
                  history, "SELECT thread_id, turn_id FROM thread_turns ORDER BY rollout_ordinal"),
              expected_turns);
    const auto projection = test::query_rows(
        history, "SELECT next_rollout_byte_offset FROM thread_history_projection_state");
    if (c.turns_after.empty()) {
      EXPECT_TRUE(projection.empty());
      EXPECT_EQ(test::query_rows(history, "SELECT count(*) FROM thread_items"),
                std::vector<std::string>{"0"});
    } else {
      EXPECT_EQ(projection, std::vector<std::string>{std::to_string(older.size())});
    }
    if (c.reset) {
      EXPECT_EQ((*result)["historyReset"], 1) << result->dump();
      auto lines = logged(app);
      EXPECT_NE(std::ranges::find(lines,
                                  "有 1 个恢复的对话的历史记录与其会话文件不符，已清除，"
                                  "Codex 将按会话文件重建。"),
                lines.end());
    } else {
      EXPECT_FALSE(result->contains("historyReset")) << result->dump();
    }
    expect_databases_intact(h.codex_home);
  }
}

// A thread deleted since the backup, with its history, goal, queued follow-up and turn details.
// Codex's data made once, backed up; each case starts from the live data after the delete.
struct DeletedThreadData {
  Home home;
  std::string kept = test::make_thread_id(1), deleted = test::make_thread_id(2);
  std::string deleted_file;
  fs::path archive;
  fs::path db(const char* name) const { return home.codex_home / name; }

  DeletedThreadData() {
    home.data.create_state_db({{kept}, {deleted}});
    const std::string kept_file = home.data.add_rollout(kept);
    deleted_file = home.data.add_rollout(deleted, false, "2026/03/01");
    home.data.write(kept_file, rollout_text(kept, 1));
    home.data.write(deleted_file, rollout_text(deleted, 2));
    const auto size = static_cast<long long>(home.data.read(deleted_file).size());
    test::run_sql(db("thread_history_1.sqlite"),
                  std::string(kHistorySchema) + migration_row(1) +
                      history_turn_sql(deleted, deleted + "-turn-1", 1, 10) +
                      history_turn_sql(deleted, deleted + "-turn-2", 2, size));
    test::run_sql(db("goals_1.sqlite"), std::string(kGoalsSchema) + migration_row(1) +
                                            "INSERT INTO thread_goals VALUES ('" + deleted +
                                            "', 'g1', 'ship it', 'paused', 5000, 10, 2, 1, 2);");
    test::run_sql(db("queue_1.sqlite"), std::string(kQueueSchema) + migration_row(1) +
                                            "INSERT INTO queued_items VALUES ('q1', '" + deleted +
                                            "', '{\"text\":\"and then?\"}', 1, 1, 1);");
    test::run_sql(db("turn_metadata_1.sqlite"),
                  std::string(kTurnMetadataSchema) + turn_detail_sql(kept, kept + "-turn-1", 0, 1) +
                      turn_detail_sql(deleted, deleted + "-turn-1", 0, 2) +
                      turn_detail_sql(deleted, deleted + "-turn-2", 1, 1));
    test::HeadlessApp app;
    auto backup = backup_conversations(home.codex_home, home.backup_dir, app.reporter);
    EXPECT_TRUE(backup) << backup.error();
    archive = backup ? fs::path((*backup)["path"].get<std::string>()) : fs::path();
    // Codex's delete: the rollout, the state row and every per-thread row of the thread.
    fs::remove(home.codex_home / deleted_file);
    test::run_sql(db("state_5.sqlite"), "DELETE FROM threads WHERE id = '" + deleted + "';");
    for (const std::string sql : {"DELETE FROM thread_turns; DELETE FROM thread_items;"
                                  " DELETE FROM thread_history_projection_state;"}) {
      test::run_sql(db("thread_history_1.sqlite"), sql);
    }
    test::run_sql(db("goals_1.sqlite"), "DELETE FROM thread_goals;");
    test::run_sql(db("queue_1.sqlite"), "DELETE FROM queued_items;");
    test::run_sql(db("turn_metadata_1.sqlite"),
                  "DELETE FROM facts WHERE turn IN (SELECT id FROM turns WHERE rollout = '" +
                      deleted + "'); DELETE FROM turns WHERE rollout = '" + deleted + "';");
  }

  // The deleted thread's rows as the live data holds them, one line per database.
  std::vector<std::string> deleted_rows() const {
    auto rows = [&](const char* database, const std::string& sql) {
      std::string line = database;
      for (const auto& row : test::query_rows(db(database), sql))
        line += " [" + row + "]";
      return line;
    };
    return {
        rows("state_5.sqlite", "SELECT id FROM threads WHERE id = '" + deleted + "'"),
        rows("thread_history_1.sqlite",
             "SELECT turn_id FROM thread_turns WHERE thread_id = '" + deleted + "' ORDER BY 1"),
        rows("goals_1.sqlite",
             "SELECT objective FROM thread_goals WHERE thread_id = '" + deleted + "'"),
        rows("queue_1.sqlite",
             "SELECT payload_json FROM queued_items WHERE thread_id = '" + deleted + "'"),
        rows("turn_metadata_1.sqlite",
             "SELECT t.turn_id || ':' || t.position || ':' || f.fact_index || ':' || f.item_id"
             " FROM turns AS t JOIN facts AS f ON f.turn = t.id WHERE t.rollout = '" +
                 deleted + "' ORDER BY 1"),
    };
  }
};

// What one clean restore brings back of the deleted thread, and a restore that was cut short
// at its per-thread step (a live database held by another writer past the busy time-out) and
// run again: the same rows. The per-turn details come back under the live table's own ids.
TEST(RestoreThreadData, ARestoreCutShortAndRunAgainBringsBackWhatOneCleanRunDoes) {
  const std::vector<std::string> expected_after_restore = [] {
    DeletedThreadData clean;
    test::HeadlessApp app;
    auto result = restore_conversations(clean.home.codex_home, clean.home.backup_dir, app.reporter);
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(
        test::query_rows(clean.db("turn_metadata_1.sqlite"),
                         "SELECT count(*) FROM sqlite_master WHERE name = '_sqlx_migrations'"),
        std::vector<std::string>{"0"});
    expect_databases_intact(clean.home.codex_home);
    return clean.deleted_rows();
  }();
  DeletedThreadData d;
  EXPECT_EQ(expected_after_restore,
            (std::vector<std::string>{
                "state_5.sqlite [" + d.deleted + "]",
                "thread_history_1.sqlite [" + d.deleted + "-turn-1] [" + d.deleted + "-turn-2]",
                "goals_1.sqlite [ship it]",
                "queue_1.sqlite [{\"text\":\"and then?\"}]",
                "turn_metadata_1.sqlite [" + d.deleted + "-turn-1:0:0:item-" + d.deleted +
                    "-turn-1] [" + d.deleted + "-turn-1:0:1:item-" + d.deleted + "-turn-1] [" +
                    d.deleted + "-turn-2:1:0:item-" + d.deleted + "-turn-2]",
            }));

  for (const char* held : {"goals_1.sqlite", "queue_1.sqlite", "turn_metadata_1.sqlite"}) {
    SCOPED_TRACE(held);
    DeletedThreadData cut;
    {
      sqlite3* writer = nullptr;
      ASSERT_EQ(sqlite3_open(cut.db(held).c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
      test::HeadlessApp app;
      auto first = restore_conversations(cut.home.codex_home, cut.home.backup_dir, app.reporter);
      sqlite3_close(writer);
      ASSERT_FALSE(first) << "the restore said it was done while " << held << " was held";
      EXPECT_NE(first.error().find(held), std::string::npos) << first.error();
      EXPECT_TRUE(fs::exists(cut.home.codex_home / cut.deleted_file));
    }
    test::HeadlessApp app;
    auto again = restore_conversations(cut.home.codex_home, cut.home.backup_dir, app.reporter);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(cut.deleted_rows(), expected_after_restore);
    EXPECT_FALSE(fs::exists(cut.home.backup_dir / ".velmora-restore-in-progress.json"));
    expect_databases_intact(cut.home.codex_home);
    // A third run finds nothing more to do.
    auto third = restore_conversations(cut.home.codex_home, cut.home.backup_dir, app.reporter);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ((*third)["restored"], 0) << third->dump();
  }
}

// A per-thread database that the backup kept as its bytes (it was no database then) is left
// alone by the restore, as the state database is: the restore goes on, merges the other
// per-thread databases, and says which one it left; nothing is written before that is known.
TEST(RestoreThreadData, ADamagedPerThreadDatabaseInTheArchiveIsLeftAlone) {
  for (const char* damaged :
       {"thread_history_1.sqlite", "goals_1.sqlite", "queue_1.sqlite", "turn_metadata_1.sqlite"}) {
    SCOPED_TRACE(damaged);
    DeletedThreadData d;
    // The same archive with that database's bytes as a crashed disk left them.
    std::vector<test::ZipEntry> entries;
    json manifest;
    std::string junk;
    while (junk.size() < 5000)
      junk += "not a database: what a crashed disk left\n";
    for (auto& e : test::read_zip(d.archive)) {
      if (e.name == "manifest.json")
        manifest = json::parse(e.bytes);
      else
        entries.push_back(e.name == damaged ? test::ZipEntry{e.name, junk} : e);
    }
    for (auto& f : manifest["files"]) {
      if (f["path"] == damaged) {
        f["length"] = junk.size();
        f["sha256"] = test::sha256_of(junk);
      }
    }
    entries.push_back({"manifest.json", manifest.dump(2)});
    fs::remove(d.archive);
    test::write_zip(d.archive, entries);
    const std::string live_before = test::read_file(d.db(damaged));

    test::HeadlessApp app;
    auto result = restore_conversations(d.home.codex_home, d.home.backup_dir, app.reporter);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE((*result)["notes"].is_array()) << result->dump();
    EXPECT_NE(result->dump().find(std::string("备份中的 ") + damaged), std::string::npos)
        << result->dump();
    EXPECT_EQ(test::read_file(d.db(damaged)), live_before);
    const auto rows = d.deleted_rows();
    if (std::string(damaged) != "goals_1.sqlite") {
      EXPECT_EQ(rows[2], "goals_1.sqlite [ship it]");
    }
    if (std::string(damaged) != "queue_1.sqlite") {
      EXPECT_EQ(rows[3], "queue_1.sqlite [{\"text\":\"and then?\"}]");
    }
    expect_databases_intact(d.home.codex_home);
  }
}

// A thread's live turn details that its restored rollout does not hold (a newer rollout's
// turns, left by a delete that kept them) are dropped with their facts; the others stay.
TEST(RestoreThreadData, TurnDetailsTheRestoredRolloutDoesNotHoldAreDropped) {
  DeletedThreadData d;
  test::run_sql(d.db("turn_metadata_1.sqlite"),
                turn_detail_sql(d.deleted, d.deleted + "-turn-1", 0, 1) +
                    turn_detail_sql(d.deleted, d.deleted + "-turn-7", 6, 2) +
                    turn_detail_sql(d.kept, d.kept + "-turn-9", 8, 1));
  test::HeadlessApp app;
  auto result = restore_conversations(d.home.codex_home, d.home.backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::query_rows(d.db("turn_metadata_1.sqlite"),
                             "SELECT rollout || ' ' || turn_id FROM turns ORDER BY 1"),
            (std::vector<std::string>{
                d.kept + " " + d.kept + "-turn-1", d.kept + " " + d.kept + "-turn-9",
                d.deleted + " " + d.deleted + "-turn-1", d.deleted + " " + d.deleted + "-turn-2"}));
  EXPECT_EQ(test::query_rows(d.db("turn_metadata_1.sqlite"),
                             "SELECT count(*) FROM facts WHERE turn NOT IN (SELECT id FROM turns)"),
            std::vector<std::string>{"0"});
  expect_databases_intact(d.home.codex_home);
}

// The scratch copies of the backup's databases, and the side files SQLite made beside them, that
// a restore cut short left are removed by the next restore; files that merely look alike stay.
TEST(RestoreThreadData, LeftoverDatabaseCopiesAreRemovedByTheNextRestore) {
  DeletedThreadData d;
  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::vector<std::string> ours{
      "state_5.backup-" + uuid + ".sqlite",
      "state_5.backup-" + uuid + ".sqlite-wal",
      "state_5.backup-" + uuid + ".sqlite-shm",
      "goals_1.backup-" + uuid + ".sqlite-journal",
      "turn_metadata_1.backup-" + uuid + ".sqlite-wal",
  };
  const std::vector<std::string> not_ours{"state_5.backup-" + uuid + ".sqlite-wal.keep",
                                          "state_5.backup-mine.sqlite-wal", "notes.sqlite-wal",
                                          "logs_2.backup-" + uuid + ".sqlite-shm"};
  for (const auto& name : ours)
    d.home.data.write(name, "x");
  for (const auto& name : not_ours)
    d.home.data.write(name, "x");
  test::HeadlessApp app;
  auto result = restore_conversations(d.home.codex_home, d.home.backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  for (const auto& name : ours)
    EXPECT_FALSE(fs::exists(d.home.codex_home / name)) << name;
  for (const auto& name : not_ours)
    EXPECT_TRUE(fs::exists(d.home.codex_home / name)) << name;
}

}  // namespace
}  // namespace velmora
