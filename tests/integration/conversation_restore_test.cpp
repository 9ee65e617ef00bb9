// Restoring a real backup into a real Codex data folder: the safety backup, missing files, files
// never overwritten, the state database merged through an attached copy, the session index and
// the global state merged, and failures that leave the live data as it was.
#include "conversations/restore.h"

#include "conversations/backup_archive.h"
#include "conversations/backup_validation.h"
#include "support/app_fixture.h"
#include "support/codex_data.h"
#include "support/peak_memory.h"
#include "support/temp_home.h"
#include "util/file_helpers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The name of a backup archive the tests build by hand.
constexpr std::string_view kArchiveName = "velmora-conversations-20260302T091504Z-0a1b2c3d.zip";

class ConversationRestore : public testing::Test, protected test::CodexHomeFolders {
 protected:
  test::CodexDataFolder data{codex_home};
  test::HeadlessApp app;

  // Backs up the data folder as it is now; the archive is what a restore will choose.
  fs::path back_up_now() {
    auto result = backup_conversations(codex_home, backup_dir, app.reporter);
    EXPECT_TRUE(result) << result.error();
    app.shell.clear_events();
    return result ? fs::path((*result)["path"].get<std::string>()) : fs::path();
  }

  // Every file under the data folder (backups excluded) with its bytes; SQLite's side files of
  // the state database, which reading it may open and which stay SQLite's, left out.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(codex_home)) {
      std::string rel = fs::relative(e.path(), codex_home).string();
      if (rel.starts_with("backups") || !e.is_regular_file() || rel == "state_5.sqlite-wal" ||
          rel == "state_5.sqlite-shm")
        continue;
      out[rel] = test::read_file(e.path());
    }
    return out;
  }

  std::vector<unsigned> percents() {
    std::vector<unsigned> out;
    for (auto& m : app.messages())
      out.push_back(m["percent"].get<unsigned>());
    return out;
  }

  std::vector<std::string> files_named(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(prefix))
        out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(ConversationRestore, MergesTheBackupIntoTheLiveDataWithoutTakingAnythingAway) {
  const std::string t1 = test::make_thread_id(1), t2 = test::make_thread_id(2),
                    t3 = test::make_thread_id(3), t4 = test::make_thread_id(4);
  data.create_state_db({{t1, 0, "backup title"}, {t2}, {t3, 1}});
  test::run_sql(codex_home / "state_5.sqlite",
                "CREATE TABLE backup_only (x TEXT);"
                "CREATE TABLE \"we\"\"ird\" (\"k\"\"ey\" TEXT PRIMARY KEY, extra TEXT);"
                "INSERT INTO backup_only VALUES ('x');"
                "INSERT INTO \"we\"\"ird\" VALUES ('a', 'e'), ('b', 'e');");
  const std::string line_a = test::session_index_line(t1, "A");
  const std::string line_b = test::session_index_line(t2, "B");
  const std::string line_c = test::session_index_line(t3, "C");
  data.write("session_index.jsonl", line_b + "\n" + line_c + "\n");
  data.write(".codex-global-state.json", R"({"b":{"x":2,"y":3},"c":4})");
  const std::string kept = data.add_rollout(t1);
  const std::string lost = data.add_rollout(t2, false, "2026/02/14");
  const std::string archived = data.add_rollout(t3, true);
  const fs::path archive = back_up_now();

  // Since the backup: t2 and t3 vanished from the database, t1 was renamed, t4 is new; the
  // rollout of t2 and its whole date folder are gone; t1's rollout grew.
  fs::remove(codex_home / "state_5.sqlite");
  data.create_state_db({{t1, 0, "live title"}, {t4}});
  test::run_sql(
      codex_home / "state_5.sqlite",
      "CREATE TABLE \"we\"\"ird\" (\"k\"\"ey\" TEXT PRIMARY KEY, live_only TEXT DEFAULT 'd');"
      "INSERT INTO \"we\"\"ird\" (\"k\"\"ey\") VALUES ('a');");
  data.write("session_index.jsonl", line_a + "\r\n" + line_b + "\n\n");
  data.write(".codex-global-state.json", R"({"a":1,"b":{"x":1}})");
  fs::remove_all(codex_home / "sessions" / "2026" / "02");
  data.write(kept, data.read(kept) + "{\"type\":\"event_msg\"}\n");
  const auto before = snapshot();

  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();

  // The safety archive holds the live data as it was before the restore.
  auto safety = files_named(backup_dir, "velmora-safety-before-restore-");
  ASSERT_EQ(safety.size(), 1u);
  EXPECT_EQ((*result)["safetyBackup"], (backup_dir / safety[0]).string());
  std::map<std::string, std::string> saved;
  for (auto& e : test::read_zip(backup_dir / safety[0]))
    saved[e.name] = e.bytes;
  for (const auto& name : {"session_index.jsonl", ".codex-global-state.json"})
    EXPECT_EQ(saved.at(name), before.at(name));
  EXPECT_EQ(saved.at(kept), before.at(kept));
  EXPECT_FALSE(saved.contains(lost));

  // Files: the missing one is written with its folders, existing ones are left alone.
  std::map<std::string, std::string> archived_bytes;
  for (auto& e : test::read_zip(archive))
    archived_bytes[e.name] = e.bytes;
  EXPECT_TRUE(fs::is_regular_file(codex_home / lost));
  EXPECT_EQ(data.read(lost), archived_bytes.at(lost));
  EXPECT_EQ(data.read(kept), before.at(kept));
  EXPECT_EQ(data.read(archived), before.at(archived));

  // The database gained exactly the missing rows; live rows stay as they were.
  auto threads = test::read_threads(codex_home / "state_5.sqlite");
  EXPECT_EQ(threads, (std::map<std::string, int>{{t1, 0}, {t2, 0}, {t3, 1}, {t4, 0}}));
  const fs::path db = codex_home / "state_5.sqlite";
  EXPECT_EQ(test::query_rows(db, "SELECT title FROM threads WHERE id='" + t1 + "'"),
            std::vector<std::string>{"live title"});
  // A table whose names hold double quotes is merged; a live-only column gets its default.
  EXPECT_EQ(test::query_rows(db, "SELECT \"k\"\"ey\", live_only FROM \"we\"\"ird\" ORDER BY 1"),
            (std::vector<std::string>{"a|d", "b|d"}));
  // A table that only the backup has is not created.
  EXPECT_EQ(test::query_rows(db, "SELECT count(*) FROM sqlite_master WHERE name='backup_only'"),
            std::vector<std::string>{"0"});
  // No temporary copy of the backup's database is left behind.
  EXPECT_TRUE(files_named(codex_home, "state_5.backup-").empty());

  // The session index keeps its lines and gains C; the global state gains c and b.y.
  EXPECT_EQ(data.read("session_index.jsonl"), line_a + "\r\n" + line_b + "\n" + line_c + "\n");
  EXPECT_EQ(data.read(".codex-global-state.json"), R"({"a":1,"b":{"x":1,"y":3},"c":4})"
                                                   "\n");

  // restored: 1 file + 2 thread rows + 1 row of the quoted table + 1 line + 2 keys.
  EXPECT_EQ((*result)["restored"], 7);
  EXPECT_EQ((*result)["skipped"], 2);  // the two other rollouts
  EXPECT_EQ((*result)["backup"], archive.string());
  EXPECT_EQ(result->dump().substr(0, 10), "{\"backup\":");

  auto messages = app.messages();
  EXPECT_EQ(
      messages.front().dump(),
      R"({"done":false,"error":false,"indeterminate":false,"label":"恢复本地对话","meta":"正在验证备份…","percent":5,"type":"progress"})");
  // The validation (5 to 20 %), then the safety backup (20 to 35 %), then one message for each
  // of the six listed files (35 to 95 %), then the end: the bar moves through every phase.
  std::vector<unsigned> validating, in_safety_backup, listed;
  std::vector<std::string> listed_metas;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    std::string meta = messages[i]["meta"];
    unsigned percent = messages[i]["percent"];
    EXPECT_EQ(messages[i]["label"], "恢复本地对话");
    if (meta.starts_with("正在验证备份：已校验 ")) {
      EXPECT_TRUE(in_safety_backup.empty() && listed.empty()) << meta;
      validating.push_back(percent);
    } else if (meta.starts_with("正在写入安全备份（")) {
      EXPECT_TRUE(listed.empty()) << meta;
      in_safety_backup.push_back(percent);
    } else {
      listed.push_back(percent);
      listed_metas.push_back(meta);
    }
  }
  ASSERT_FALSE(validating.empty());
  EXPECT_EQ(validating.back(), 20u);
  EXPECT_TRUE(std::ranges::all_of(validating, [](unsigned p) { return p > 5 && p <= 20; }));
  EXPECT_EQ(messages[validating.size()]["meta"], "正在验证备份：已校验 6 / 6 个文件…");
  ASSERT_GE(in_safety_backup.size(), 2u);
  EXPECT_EQ(in_safety_backup.back(), 35u);
  EXPECT_TRUE(std::ranges::all_of(in_safety_backup, [](unsigned p) { return p >= 20 && p <= 35; }));
  EXPECT_EQ(listed, (std::vector<unsigned>{45, 55, 65, 75, 85, 95}));
  EXPECT_EQ(listed_metas.front(), "state_5.sqlite");
  EXPECT_TRUE(std::ranges::is_sorted(percents()));
  EXPECT_EQ(messages.back()["percent"], 100);
  EXPECT_EQ(messages.back()["meta"], "恢复完成");
}

TEST_F(ConversationRestore, ExistingFilesAreNeverOverwritten) {
  std::vector<std::string> rollouts;
  for (int i = 1; i <= 3; ++i)
    rollouts.push_back(data.add_rollout(test::make_thread_id(i)));
  back_up_now();
  for (const auto& r : rollouts)
    data.write(r, "changed since the backup\n");
  const auto before = snapshot();

  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["restored"], 0);
  EXPECT_EQ((*result)["skipped"], 3);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ConversationRestore, MissingSharedFilesAreWrittenWholeAndAnEmptyFolderNeedsNoSafetyBackup) {
  data.create_state_db({{test::make_thread_id(1)}, {test::make_thread_id(2), 1}});
  data.write("session_index.jsonl", test::session_index_line(test::make_thread_id(1), "A") + "\n");
  data.write(".codex-global-state.json", "{\"a\":1}");
  back_up_now();
  const auto backed_up = snapshot();
  const auto threads = test::read_threads(codex_home / "state_5.sqlite");
  for (const auto& name : {"state_5.sqlite", "session_index.jsonl", ".codex-global-state.json"})
    fs::remove(codex_home / name);
  for (const auto& suffix : {"-wal", "-shm"})
    fs::remove(codex_home / (std::string("state_5.sqlite") + suffix));

  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["safetyBackup"], "");
  EXPECT_TRUE(files_named(backup_dir, "velmora-safety").empty());
  EXPECT_EQ((*result)["restored"], 3);
  // The database comes back as the snapshot the backup took of it: the same rows.
  auto restored = snapshot();
  EXPECT_EQ(test::read_threads(codex_home / "state_5.sqlite"), threads);
  restored.erase("state_5.sqlite");
  auto expected = backed_up;
  expected.erase("state_5.sqlite");
  EXPECT_EQ(restored, expected);
  EXPECT_EQ(test::read_threads(codex_home / "state_5.sqlite").size(), 2u);
}

TEST_F(ConversationRestore, EmptyManifestRestoresNothingAfterTheSafetyBackup) {
  data.write("session_index.jsonl", "{}\n");
  fs::create_directories(backup_dir);
  ordered_json manifest = {{"formatVersion", 1},
                           {"excludesAuth", true},
                           {"platform", "darwin"},
                           {"createdAtUtc", "2026-03-02T09:15:04+00:00"},
                           {"files", ordered_json::array()}};
  test::write_zip(backup_dir / kArchiveName, {{"manifest.json", manifest.dump(2)}});
  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["restored"], 0);
  EXPECT_EQ((*result)["skipped"], 0);
  EXPECT_NE((*result)["safetyBackup"], "");
  // Nothing to validate; the safety backup still moves the bar before the end.
  auto shown = percents();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.front(), 5u);
  EXPECT_EQ(shown[shown.size() - 2], 35u);
  EXPECT_EQ(shown.back(), 100u);
}

// Failures: each leaves the live data exactly as it was (and, before the files are touched,
// makes no safety archive).
TEST_F(ConversationRestore, FailuresLeaveTheLiveDataUntouched) {
  data.create_state_db({{test::make_thread_id(1)}});
  data.write("session_index.jsonl", "{}\n");
  const std::string rollout = data.add_rollout(test::make_thread_id(1));
  const std::string rollout_bytes = data.read(rollout);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // listed and archived
    std::string error;
    bool makes_safety_backup;
  };
  const std::vector<Case> cases{
      {"tampered", {}, "备份校验失败：" + rollout, false},
      {"escapes_the_data_folder", {{"sessions/../../escape.txt", "x"}}, "恢复路径越界。", true},
      {"escapes_through_archived_sessions",
       {{"archived_sessions/../../../velmora-restore-escape.txt", "x"}},
       "恢复路径越界。",
       true},
      // A backed-up state database that is no database is no failure: the merge leaves the live
      // one alone (JunkStateDatabaseIsBackedUpAsBytesAndLeftAloneByTheRestore).
      {"backslash_name", {{"sessions\\..\\..\\evil_bs.txt", "x"}}, "备份包含不允许的路径。", false},
      {"one_path_listed_twice",
       {{"sessions/2026/03/02/x.jsonl", "x"}, {"sessions/2026/03/02/./x.jsonl", "x"}},
       "备份重复列出同一文件：sessions/2026/03/02/./x.jsonl",
       false},
      {"file_name_too_long",
       {{"sessions/" + std::string(300, 'a'), "x"}},
       "无法写入恢复的文件 sessions/" + std::string(300, 'a') +
           "：File name too long (os error 36)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup_dir);
    fs::create_directories(backup_dir);
    fs::path archive = backup_dir / kArchiveName;
    std::vector<test::ZipEntry> entries;
    ordered_json listed = ordered_json::array();
    if (c.files.empty()) {
      entries.push_back({rollout, rollout_bytes + "tampered"});
      listed.push_back({{"path", rollout},
                        {"length", rollout_bytes.size()},
                        {"sha256", test::sha256_of(rollout_bytes)}});
    }
    for (const auto& [path, bytes] : c.files) {
      entries.push_back({path, bytes});
      listed.push_back(
          {{"path", path}, {"length", bytes.size()}, {"sha256", test::sha256_of(bytes)}});
    }
    ordered_json manifest = {{"formatVersion", 1},
                             {"excludesAuth", true},
                             {"platform", "darwin"},
                             {"createdAtUtc", "2026-03-02T09:15:04+00:00"},
                             {"files", listed}};
    entries.push_back({"manifest.json", manifest.dump(2)});
    test::write_zip(archive, entries);
    const auto before = snapshot();

    auto result = restore_conversations(codex_home, backup_dir, app.reporter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(home.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(home.path().parent_path() / "velmora-restore-escape.txt"));
    EXPECT_FALSE(fs::exists(codex_home / "sessions\\..\\..\\evil_bs.txt"));
    EXPECT_EQ(files_named(backup_dir, "velmora-safety").size(), c.makes_safety_backup ? 1u : 0u);
    EXPECT_TRUE(files_named(codex_home, "state_5.backup-").empty());
  }
}

TEST(StateDatabaseMerge, WrittenColumnsFollowTheLiveTableAndKeysDecide) {
  test::TempHome home;
  fs::path live = home.path() / "state_5.sqlite";
  fs::path backup = home.path() / "backup.sqlite";
  test::run_sql(live,
                "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT NOT NULL, added TEXT "
                "DEFAULT 'new');"
                "CREATE TABLE notes (body TEXT);"
                "CREATE TABLE unrelated (other TEXT);"
                "INSERT INTO threads (id, title) VALUES ('a', 'live');"
                "INSERT INTO notes VALUES ('n');");
  test::run_sql(backup,
                "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, gone TEXT);"
                "CREATE TABLE notes (body TEXT);"
                "CREATE TABLE unrelated (different TEXT);"
                "INSERT INTO threads VALUES ('a', 'backup', 'g'), ('b', 'backup', 'g'), "
                "('c', NULL, 'g');"
                "INSERT INTO notes VALUES ('n');"
                "INSERT INTO unrelated VALUES ('u');");
  auto merged = merge_state_database(live, test::read_file(backup));
  ASSERT_TRUE(merged) << merged.error();
  // b is new; a is kept as it was; c breaks NOT NULL and is skipped (and named); a table without
  // keys gets every backup row again; a table without shared columns is skipped.
  EXPECT_EQ(merged->inserted, 2);
  EXPECT_EQ(merged->refused, (std::map<std::string, std::int64_t>{{"threads", 1}}));
  EXPECT_FALSE(merged->left_alone);
  EXPECT_EQ(test::query_rows(live, "SELECT id, title, added FROM threads ORDER BY id"),
            (std::vector<std::string>{"a|live|new", "b|backup|new"}));
  EXPECT_EQ(test::query_rows(live, "SELECT count(*) FROM notes"), std::vector<std::string>{"2"});
  EXPECT_EQ(test::query_rows(live, "SELECT count(*) FROM unrelated"),
            std::vector<std::string>{"0"});
  for (auto& e : std::filesystem::directory_iterator(home.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("state_5.backup-")) << e.path();
}

// A state database that is no database at all: the backup keeps its bytes and says so in the
// log; the restore (its safety backup included) goes on and leaves the live file alone, saying
// so in its result. The same holds when the backup's copy is the junk one.
TEST_F(ConversationRestore, JunkStateDatabaseIsBackedUpAsBytesAndLeftAloneByTheRestore) {
  std::string junk;
  while (junk.size() < 9000)
    junk += "not a database: what a crashed disk left of state_5.sqlite\n";
  data.write("state_5.sqlite", junk);
  const std::string rollout = data.add_rollout(test::make_thread_id(1));
  auto backed_up = backup_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(backed_up) << backed_up.error();
  const fs::path archive = (*backed_up)["path"].get<std::string>();
  auto entries = test::read_zip(archive);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "state_5.sqlite");
  EXPECT_EQ(entries[0].bytes, junk);
  std::vector<std::string> logs;
  for (auto& m : app.messages()) {
    if (m["type"] == "log")
      logs.push_back(m["level"].get<std::string>() + " " + m["message"].get<std::string>());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("error state_5.sqlite")) << logs[0];
  EXPECT_NE(logs[0].find("file is not a database"), std::string::npos) << logs[0];

  struct Case {
    std::string name;
    bool live_is_junk;
  };
  for (const Case& c : {Case{"live_junk", true}, Case{"backup_junk", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(codex_home / rollout);
    for (const char* name : {"state_5.sqlite", "state_5.sqlite-wal", "state_5.sqlite-shm"})
      fs::remove(codex_home / name);
    if (c.live_is_junk)
      data.write("state_5.sqlite", junk);
    else
      data.create_state_db({{test::make_thread_id(2)}});
    const std::string live_before = data.read("state_5.sqlite");
    app.shell.clear_events();
    auto result = restore_conversations(codex_home, backup_dir, app.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["databaseLeftAlone"], true);
    EXPECT_EQ((*result)["restored"], 1);  // the rollout
    ASSERT_TRUE((*result)["notes"].is_array());
    ASSERT_EQ((*result)["notes"].size(), 1u);
    const std::string note = (*result)["notes"][0];
    EXPECT_NE(note.find(c.live_is_junk ? "当前的 state_5.sqlite" : "备份中的 state_5.sqlite"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("file is not a database"), std::string::npos) << note;
    EXPECT_EQ(data.read("state_5.sqlite"), live_before);
    EXPECT_TRUE(fs::exists(codex_home / rollout));
    EXPECT_FALSE((*result)["safetyBackup"].get<std::string>().empty());
    EXPECT_TRUE(files_named(codex_home, "state_5.backup-").empty());
  }
}

// A backup made by a newer Codex brings migrations the live schema never ran: the migration
// record stays the live one. A live threads table with a NOT NULL column the backup lacks (and
// no default) refuses the backup's threads: the result names them instead of saying nothing.
TEST_F(ConversationRestore, MigrationRecordIsNeverMergedAndRefusedRowsAreNamed) {
  const std::string t1 = test::make_thread_id(1), t2 = test::make_thread_id(2),
                    t3 = test::make_thread_id(3);
  data.create_state_db({{t1}, {t2}, {t3}});
  test::run_sql(codex_home / "state_5.sqlite",
                "INSERT INTO _sqlx_migrations VALUES (2,'thread_sections','2026-04-01 00:00:00',1,"
                "x'01',1), (3,'projects','2026-04-01 00:00:00',1,x'02',1);");
  back_up_now();
  const auto live_migrations = [&] {
    return test::query_rows(codex_home / "state_5.sqlite",
                            "SELECT version, description FROM _sqlx_migrations ORDER BY version");
  };

  struct Case {
    std::string name;
    std::string threads_table;  // the live one
    std::int64_t restored;
    std::optional<std::int64_t> refused;
  };
  const std::vector<Case> cases{
      {"older_schema", "", 2, std::nullopt},
      {"not_null_without_default",
       "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, title TEXT NOT NULL"
       " DEFAULT '', section_id TEXT NOT NULL);",
       0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"state_5.sqlite", "state_5.sqlite-wal", "state_5.sqlite-shm"})
      fs::remove(codex_home / name);
    if (c.threads_table.empty()) {
      data.create_state_db({{t1}});
    } else {
      test::run_sql(codex_home / "state_5.sqlite",
                    "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT"
                    " NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                    " success BOOLEAN NOT NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT"
                    " NULL);"
                    "INSERT INTO _sqlx_migrations VALUES (1,'threads','2026-03-01',1,x'00',1);" +
                        c.threads_table + "INSERT INTO threads VALUES ('" + t1 + "','r','t','s');");
    }
    ASSERT_EQ(live_migrations(), std::vector<std::string>{"1|threads"});
    auto result = restore_conversations(codex_home, backup_dir, app.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(live_migrations(), std::vector<std::string>{"1|threads"});
    EXPECT_EQ((*result)["restored"], c.restored);
    EXPECT_FALSE(result->contains("databaseLeftAlone"));
    if (!c.refused) {
      EXPECT_FALSE(result->contains("notMerged"));
      EXPECT_FALSE(result->contains("notes"));
      EXPECT_EQ(test::read_threads(codex_home / "state_5.sqlite").size(), 3u);
      continue;
    }
    EXPECT_EQ((*result)["notMerged"], json({{"threads", *c.refused}}));
    ASSERT_EQ((*result)["notes"].size(), 1u);
    const std::string note = (*result)["notes"][0];
    EXPECT_NE(note.find("threads 表有 2 行"), std::string::npos) << note;
    EXPECT_EQ(test::query_rows(codex_home / "state_5.sqlite", "SELECT id FROM threads"),
              std::vector<std::string>{t1});
  }
}

// What a killed restore left beside the live database (its copy of the backup's database and
// the atomic writer's temporary file of one) and in the backup folder goes at the start of the
// next restore; files that only look alike stay.
TEST_F(ConversationRestore, LeftoversOfAKilledRestoreAreRemovedByTheNext) {
  data.create_state_db({{test::make_thread_id(1)}});
  back_up_now();
  const std::string uuid = "0b4f6a52-6c0e-4a8e-9f0e-2d3c4b5a6978";
  const std::vector<std::string> leftovers{
      "state_5.backup-" + uuid + ".sqlite",
      ".state_5.backup-" + uuid + ".sqlite.velmora-1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f.tmp"};
  const std::vector<std::string> others{"state_5.backup-notes.sqlite",
                                        "state_5.backup-" + uuid + ".sqlite.txt", "logs_2.sqlite"};
  for (const auto& name : leftovers)
    test::write_file(codex_home / name, std::string(4096, 'x'));
  for (const auto& name : others)
    test::write_file(codex_home / name, "kept");
  const fs::path stale_part = backup_dir / (".velmora-part-" + uuid + ".zip");
  test::write_file(stale_part, "half a part");

  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  for (const auto& name : leftovers)
    EXPECT_FALSE(fs::exists(codex_home / name)) << name;
  for (const auto& name : others)
    EXPECT_EQ(data.read(name), "kept") << name;
  EXPECT_FALSE(fs::exists(stale_part));
}

// A manifest of `files` with their true lengths and digests, for archives built by hand.
ordered_json manifest_of(const std::vector<std::pair<std::string, std::string>>& files) {
  return test::backup_manifest(files, "2026-03-02T09:15:04+00:00");
}

void write_backup(const fs::path& archive,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<test::ZipEntry> entries;
  for (const auto& [path, bytes] : files)
    entries.push_back({path, bytes});
  entries.push_back({"manifest.json", manifest_of(files).dump(2)});
  fs::create_directories(archive.parent_path());
  test::write_zip(archive, entries);
}

// Writes `archive` from files on disk, each under its name in the archive, streamed from the
// file rather than read into memory.
void zip_files_from_disk(const fs::path& archive,
                         const std::vector<std::pair<std::string, fs::path>>& files) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, file] : files)
    ASSERT_GE(zip_file_add(za, name.c_str(), zip_source_file(za, file.c_str(), 0, -1), 0), 0);
  ASSERT_EQ(zip_close(za), 0);
}

// A restore in this process (a child of the test's), with how far the peak memory rose above
// what was resident when it began.
struct MeasuredRestore {
  std::expected<RestoreResult, std::string> result;
  std::size_t grown = 0;
};
MeasuredRestore restore_measured(const fs::path& codex_home, const fs::path& backup_dir) {
  test::HeadlessApp child;
  test::reset_peak_memory();
  const std::size_t before = test::resident_memory();
  auto result = restore_conversations(codex_home, backup_dir, child.reporter);
  const std::size_t grown = test::peak_memory() - before;
  return {std::move(result), grown};
}

// Runs `body` on a thread with a 512 KB stack, as small as a worker thread's may be.
template <class F>
void on_small_stack(F body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(ConversationRestore, DeeplyNestedGlobalStateEndsTheRestoreBeforeAnythingIsTouched) {
  data.write(".codex-global-state.json", R"({"project-order":[]})");
  data.write("session_index.jsonl", "{}\n");
  const std::string deep = "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string rollout = "sessions/2026/03/02/rollout-a.jsonl";
  const std::string narrow = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string name;
    std::string backup_state;  // the archive's global state
    std::string live_state;    // empty: the live one stays as it is
  };
  const std::vector<Case> cases{
      {"deep_backup", deep, ""},
      {"deep_live", R"({"a":1})", "{\"a\":" + narrow + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup_dir);
    if (!c.live_state.empty())
      data.write(".codex-global-state.json", c.live_state);
    write_backup(backup_dir / kArchiveName,
                 {{".codex-global-state.json", c.backup_state}, {rollout, "{}\n"}});
    const auto before = snapshot();
    std::expected<RestoreResult, std::string> result;
    on_small_stack([&] { result = restore_conversations(codex_home, backup_dir, app.reporter); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "JSON 嵌套超过 256 层：.codex-global-state.json");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(files_named(backup_dir, "velmora-safety").empty());
  }
}

TEST_F(ConversationRestore, OlderNamesInTheBackupDoNotRenameThreadsBack) {
  const std::string t1 = test::make_thread_id(1), t2 = test::make_thread_id(2),
                    t3 = test::make_thread_id(3);
  const std::string t1_old =
      test::session_index_line(t1, "Fix flaky test", "2026-03-02T09:20:11.483Z");
  const std::string t2_line = test::session_index_line(t2, "Docs", "2026-03-02T09:20:11Z");
  const std::string t3_line = test::session_index_line(t3, "Gone", "2026-03-01T08:00:00Z");
  data.write("session_index.jsonl", t1_old + "\n" + t2_line + "\n" + t3_line + "\n");
  back_up_now();
  // Since the backup t1 and t2 were renamed (t2 half a second later within the same second,
  // written with a fraction) and t3's line was removed.
  const std::string t1_new =
      test::session_index_line(t1, "Fix flaky CI test", "2026-03-02T10:02:37Z");
  const std::string t2_new = test::session_index_line(t2, "Docs v2", "2026-03-02T09:20:11.5Z");
  const std::string live = t1_new + "\n" + t2_new + "\n";
  data.write("session_index.jsonl", live);

  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  // Only t3's line comes back; t1 and t2 keep their new names.
  EXPECT_EQ(data.read("session_index.jsonl"), live + t3_line + "\n");
  EXPECT_EQ((*result)["restored"], 1);
}

TEST_F(ConversationRestore, ALiveSessionIndexThatIsNotTextIsNamedInTheError) {
  data.write("session_index.jsonl", "{\"id\":\"\xff\"}\n");
  write_backup(backup_dir / kArchiveName,
               {{"session_index.jsonl", test::session_index_line(test::make_thread_id(1), "A")}});
  const auto before = snapshot();
  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "无法读取现有的 session_index.jsonl：stream did not contain valid UTF-8");
  EXPECT_EQ(snapshot(), before);
}

// Restored files are written from the archive as streams: a 96 MiB rollout comes back whole
// while the restore's memory grows by a few buffers only. Measured in a child process.
TEST(ConversationRestoreMemory, LargeFilesAreWrittenAsStreams) {
  test::CodexHomeFolders folders;
  const auto& [home, codex_home, backup_dir] = folders;
  constexpr std::uintmax_t kLarge = 96u << 20;
  const std::string rollout = "sessions/2026/03/02/rollout-2026-03-02T09-15-04-large.jsonl";
  const fs::path large = home.path() / "large";
  std::ofstream(large).close();
  fs::resize_file(large, kLarge);
  const fs::path listing = home.path() / "manifest";
  test::write_file(listing, manifest_of({{rollout, std::string(kLarge, '\0')}}).dump(2));
  fs::create_directories(backup_dir);
  ASSERT_NO_FATAL_FAILURE(zip_files_from_disk(backup_dir / kArchiveName,
                                              {{rollout, large}, {"manifest.json", listing}}));

  EXPECT_EXIT(
      {
        const MeasuredRestore run = restore_measured(codex_home, backup_dir);
        const auto& result = run.result;
        const std::size_t grown = run.grown;
        std::error_code ec;
        const auto size = fs::file_size(codex_home / rollout, ec);
        std::fprintf(stderr, "%s, %ju bytes, grown %zu\n",
                     result ? "restored" : result.error().c_str(), size, grown);
        _exit(result && size == kLarge && grown < (16u << 20) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The merged files are the ones a restore takes in whole: the validation refuses any larger than
// its limit before anything is changed, and those it lets through merge within a bounded memory
// whatever they hold (here the smallest members and lines, which cost the most per byte, in
// archives of a few MB). Each restore is measured in a child process of its own.
// The peak a restore may add to the process. AddressSanitizer's allocator keeps freed memory in
// its quarantine (256 MB by default), so there the peak measures the allocator, not the restore:
// the bound holds in the plain build, and the sanitizer build checks only what was restored.
// With the peak not measured, the sanitizer build's files are past their limits by 1 MiB and its
// state database is 16 MiB: the same refusals and the same merge at a fraction of the cost,
// which under the sanitizers is most of a minute for the largest sizes.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kRestoreMemoryBound = std::size_t(1) << 40;
constexpr std::uint64_t kPastGlobalStateLimit = kMaxGlobalStateBytes + (1u << 20);
constexpr std::uint64_t kPastSessionIndexLimit = kMaxSessionIndexBytes + (1u << 20);
constexpr std::uint64_t kMergedDatabaseSize = 16u << 20;
#else
constexpr std::size_t kRestoreMemoryBound = std::size_t(200) << 20;
constexpr std::uint64_t kPastGlobalStateLimit = 60u << 20;
constexpr std::uint64_t kPastSessionIndexLimit = 60u << 20;
constexpr std::uint64_t kMergedDatabaseSize = kMaxMergedDatabaseBytes;
#endif

TEST(ConversationRestoreMemory, MergedFilesAreBoundedWhateverTheArchiveHolds) {
  // A global state of `bytes` made of one-key members, a session index of one-digit lines.
  auto global_state = [](std::uint64_t bytes) {
    std::string text = "{";
    char member[32];
    for (unsigned k = 0; text.size() + 16 < bytes; ++k) {
      std::snprintf(member, sizeof member, "%s\"k%07u\":0", k ? "," : "", k);
      text += member;
    }
    return text + "}";
  };
  auto session_index = [](std::uint64_t bytes) {
    std::string text;
    while (text.size() + 2 <= bytes)
      text += "0\n";
    return text;
  };
  struct Case {
    std::string name;
    std::uint64_t global_state = 0, session_index = 0, state_db = 0;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a global state past its limit", kPastGlobalStateLimit, 0, 0,
       "备份中的 .codex-global-state.json 过大（超过 4 MiB）。"},
      {"a session index past its limit", 0, kPastSessionIndexLimit, 0,
       "备份中的 session_index.jsonl 过大（超过 16 MiB）。"},
      {"the three merged files within their limits", kMaxGlobalStateBytes, kMaxSessionIndexBytes,
       kMergedDatabaseSize, ""},
  };
  const std::string t1 = test::make_thread_id(1), t2 = test::make_thread_id(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CodexHomeFolders folders;
    const auto& [home, codex_home, backup_dir] = folders;
    test::CodexDataFolder live{codex_home};
    live.create_state_db({{t1}});
    live.write("session_index.jsonl", test::session_index_line(t1, "A") + "\n");
    live.write(".codex-global-state.json", R"({"a":1})");

    // The backup's files, written to disk and added to the archive from there.
    const fs::path source = home.path() / "source";
    std::vector<std::pair<std::string, fs::path>> files;
    std::vector<std::pair<std::string, std::string>> listed;
    auto add = [&](const std::string& name, std::string bytes) {
      test::write_file(source / name, bytes);
      files.emplace_back(name, source / name);
      listed.emplace_back(name, std::move(bytes));
    };
    if (c.state_db) {
      test::CodexDataFolder backup{source};
      backup.create_state_db({{t1}, {t2}});
      // A table of the backup alone fills the file up to just under the limit.
      const auto base = fs::file_size(source / "state_5.sqlite");
      test::run_sql(source / "state_5.sqlite",
                    "CREATE TABLE padding (b BLOB); INSERT INTO padding VALUES (zeroblob(" +
                        std::to_string(c.state_db - base - (1u << 20)) + "));");
      ASSERT_LE(fs::file_size(source / "state_5.sqlite"), c.state_db);
      files.emplace_back("state_5.sqlite", source / "state_5.sqlite");
      listed.emplace_back("state_5.sqlite", test::read_file(source / "state_5.sqlite"));
    }
    if (c.global_state)
      add(".codex-global-state.json", global_state(c.global_state));
    if (c.session_index)
      add("session_index.jsonl", session_index(c.session_index));
    test::write_file(source / "manifest.json", manifest_of(listed).dump(2));
    listed.clear();
    files.emplace_back("manifest.json", source / "manifest.json");
    fs::create_directories(backup_dir);
    const fs::path archive = backup_dir / kArchiveName;
    ASSERT_NO_FATAL_FAILURE(zip_files_from_disk(archive, files));
    EXPECT_LT(fs::file_size(archive), 16u << 20);
    const std::string live_db = test::read_file(codex_home / "state_5.sqlite");
    const std::string live_index = live.read("session_index.jsonl");

    EXPECT_EXIT(
        {
          const MeasuredRestore run = restore_measured(codex_home, backup_dir);
          const auto& result = run.result;
          const std::size_t grown = run.grown;
          std::fprintf(stderr, "%s, grown %zu\n", result ? "restored" : result.error().c_str(),
                       grown);
          const bool as_expected =
              c.error.empty() ? bool(result) : !result && result.error() == c.error;
          _exit(as_expected && grown < kRestoreMemoryBound ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    if (!c.error.empty()) {
      // Refused before anything was changed: no safety archive, the live files as they were.
      EXPECT_EQ(live.read(".codex-global-state.json"), R"({"a":1})");
      EXPECT_EQ(live.read("session_index.jsonl"), live_index);
      EXPECT_EQ(test::read_file(codex_home / "state_5.sqlite"), live_db);
      for (auto& e : fs::directory_iterator(backup_dir))
        EXPECT_FALSE(e.path().filename().string().starts_with("velmora-safety")) << e.path();
    } else {
      // Merged in full: every backup key, every line and the missing thread came in.
      const std::string state = live.read(".codex-global-state.json");
      EXPECT_TRUE(state.starts_with(R"({"a":1,"k0000000":0,)")) << state.substr(0, 40);
      EXPECT_EQ(state.size(), global_state(c.global_state).size() + 6 + 1);
      const std::string index = live.read("session_index.jsonl");
      EXPECT_EQ(index, live_index + session_index(c.session_index));
      EXPECT_EQ(test::read_threads(codex_home / "state_5.sqlite"),
                (std::map<std::string, int>{{t1, 0}, {t2, 0}}));
    }
  }
}

// No run time exists while the restore's child process is forked off: its threads could hold
// locks that the child would then wait for.
TEST(ConversationRestoreCutShort, LeavesNothingThatLaterRunsPickUp) {
  test::CodexHomeFolders folders;
  const auto& [home, codex_home, backup_dir] = folders;
  test::CodexDataFolder data{codex_home};
  data.write("session_index.jsonl", "{}\n");
  const std::string rollout = "sessions/2026/03/02/rollout-2026-03-02T09-15-04-big.jsonl";
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "{\"type\":\"event_msg\",\"payload\":{\"n\":" + std::to_string(i) + "}}\n";
  write_backup(backup_dir / kArchiveName, {{rollout, big}});
  const fs::path folder = (codex_home / rollout).parent_path();

  // The restore is killed while it writes the rollout: the file size limit stops it there.
  EXPECT_EXIT(
      {
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1u << 20;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        test::HeadlessApp child;
        (void)restore_conversations(codex_home, backup_dir, child.reporter);
        _exit(0);
      },
      testing::KilledBySignal(SIGXFSZ), "");
  test::HeadlessApp app;
  std::vector<fs::path> leftovers;
  for (auto& e : fs::directory_iterator(folder))
    leftovers.push_back(e.path());
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(is_atomic_write_temp_name(leftovers[0].filename().native())) << leftovers[0];

  // A later backup does not take it in; the next restore removes it and writes the rollout.
  auto backed_up = backup_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(backed_up) << backed_up.error();
  for (const auto& entry : test::read_zip((*backed_up)["path"].get<std::string>()))
    EXPECT_FALSE(entry.name.starts_with("sessions/")) << entry.name;
  EXPECT_EQ((*backed_up)["fileCount"], 1);
  fs::remove((*backed_up)["path"].get<std::string>());
  auto result = restore_conversations(codex_home, backup_dir, app.reporter);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}),
            std::vector<fs::path>{codex_home / rollout});
  EXPECT_EQ(data.read(rollout), big);

  // The safety archive holds private conversations too: owner-only.
  struct stat st {};
  ASSERT_EQ(::stat((*result)["safetyBackup"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace velmora
