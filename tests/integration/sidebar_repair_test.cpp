// The sidebar repair on real state databases: Codex's threads table with its archived column,
// differently named and quoted columns, and the failures.
#include "conversations/sidebar_repair.h"

#include "support/codex_data.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(SidebarRepair, ClearsTheArchiveMarkOfEveryThread) {
  test::TempHome home;
  fs::path codex_home = home.path() / ".codex";
  test::CodexDataFolder data(codex_home);
  const std::string t1 = test::make_thread_id(1), t2 = test::make_thread_id(2),
                    t3 = test::make_thread_id(3);
  data.create_state_db({{t1}, {t2, 1}, {t3, 1}});

  auto result = repair_conversation_sidebar(codex_home);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"changed":2})");
  EXPECT_EQ(test::read_threads(codex_home / "state_5.sqlite"),
            (std::map<std::string, int>{{t1, 0}, {t2, 0}, {t3, 0}}));

  result = repair_conversation_sidebar(codex_home);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["changed"], 0);
}

// Codex takes a thread's archive state from the folder of its rollout: a thread comes back only
// when its rollout leaves archived_sessions for sessions/YYYY/MM/DD (by the date in its name), as
// Codex's own un-archive moves it, with the row's path, archive time and update time following.
TEST(SidebarRepair, ArchivedRolloutsGoBackUnderSessionsByTheirDate) {
  test::TempHome home;
  fs::path codex_home = home.path() / ".codex";
  test::CodexDataFolder data(codex_home);
  const fs::path db = codex_home / "state_5.sqlite";
  struct Thread {
    std::string id;
    int archived;
    std::string file;  // where its rollout is, relative ("" for none)
    std::string row;   // its row's rollout path ("" for the absolute path of `file`)
    bool back;         // it comes back
    std::string moved_to;
  };
  const std::vector<Thread> threads{
      {test::make_thread_id(1), 1, "archived_sessions/rollout-2025-06-09T10-11-12-a.jsonl", "",
       true, "sessions/2025/06/09/rollout-2025-06-09T10-11-12-a.jsonl"},
      // Restored from another home: the row names the old folder, the file is here.
      {test::make_thread_id(2), 1, "archived_sessions/rollout-2026-01-31T23-59-59-b.jsonl",
       "/Users/old/.codex/archived_sessions/rollout-2026-01-31T23-59-59-b.jsonl", true,
       "sessions/2026/01/31/rollout-2026-01-31T23-59-59-b.jsonl"},
      // No date to file it under: Codex would archive it again, so it stays as it is.
      {test::make_thread_id(3), 1, "archived_sessions/notes-c.jsonl", "", false, ""},
      // No rollout held back in archived_sessions: the mark alone keeps it archived.
      {test::make_thread_id(4), 1, "", "/home/dev/.codex/sessions/2026/03/02/rollout-d.jsonl", true,
       ""},
      {test::make_thread_id(5), 0, "sessions/2026/03/02/rollout-2026-03-02T09-15-04-e.jsonl", "",
       false, ""},
      // Another file already holds its place under sessions: nothing is overwritten.
      {test::make_thread_id(6), 1, "archived_sessions/rollout-2026-03-02T09-15-04-e.jsonl", "",
       false, ""},
  };
  std::vector<test::ThreadRow> rows;
  for (const auto& t : threads)
    rows.push_back({t.id, t.archived});
  data.create_state_db(rows);
  test::run_sql(db,
                "ALTER TABLE threads ADD COLUMN updated_at_ms INTEGER;"
                "UPDATE threads SET updated_at_ms = 1772442909000;");
  for (const auto& t : threads) {
    if (!t.file.empty())
      data.write(t.file, "rollout of " + t.id + "\n");
    const std::string path = t.row.empty() ? (codex_home / t.file).string() : t.row;
    test::run_sql(db,
                  "UPDATE threads SET rollout_path = '" + path + "' WHERE id = '" + t.id + "';");
  }
  const auto started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();

  auto result = repair_conversation_sidebar(codex_home);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"changed":3})");

  for (const auto& t : threads) {
    SCOPED_TRACE(t.id);
    auto row = test::query_rows(db,
                                "SELECT archived, archived_at IS NULL, rollout_path,"
                                " updated_at, updated_at_ms FROM threads WHERE id = '" +
                                    t.id + "'");
    ASSERT_EQ(row.size(), 1u);
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      auto bar = row[0].find('|', at);
      fields.push_back(row[0].substr(at, bar - at));
      if (bar == std::string::npos)
        break;
      at = bar + 1;
    }
    EXPECT_EQ(fields[0], t.back || t.archived == 0 ? "0" : "1");
    if (!t.moved_to.empty()) {
      EXPECT_EQ(fields[1], "1");
      EXPECT_EQ(fields[2], (codex_home / t.moved_to).string());
      EXPECT_FALSE(fs::exists(codex_home / t.file));
      EXPECT_EQ(data.read(t.moved_to), "rollout of " + t.id + "\n");
      EXPECT_GE(std::stoll(fields[3]), started_ms / 1000);
      EXPECT_GE(std::stoll(fields[4]), started_ms);
    } else {
      EXPECT_EQ(fields[3], "1772442909");
      if (!t.file.empty()) {
        EXPECT_EQ(data.read(t.file), "rollout of " + t.id + "\n");
      }
    }
  }
  EXPECT_EQ(test::query_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  result = repair_conversation_sidebar(codex_home);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["changed"], 0);
}

TEST(SidebarRepair, TheFirstArchiveColumnIsUsedAsWritten) {
  struct Case {
    std::string name;
    std::string schema;  // CREATE TABLE threads …
    std::string flag;    // the column that must end all 0 (empty: none)
    int changed;
  };
  const std::vector<Case> cases{
      {"mixed_case", "(id TEXT PRIMARY KEY, Is_Archived INTEGER)", "Is_Archived", 2},
      {"first_of_two", "(id TEXT PRIMARY KEY, is_archived INTEGER, archived INTEGER)",
       "is_archived", 2},
      {"first_of_two_other_order", "(id TEXT PRIMARY KEY, ARCHIVED INTEGER, is_archived INTEGER)",
       "ARCHIVED", 2},
      {"none", "(id TEXT PRIMARY KEY, pinned INTEGER, \"archived \" INTEGER)", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    fs::path db = home.path() / "state_5.sqlite";
    // Rows: one already clear, one marked, one NULL (NULL IS NOT 0 holds, so it is set to 0).
    std::vector<std::string> columns;
    test::run_sql(db, "CREATE TABLE threads " + c.schema + ";");
    for (const auto& row : test::query_rows(db, "SELECT name FROM pragma_table_info('threads')"))
      columns.push_back(row);
    std::string values = "('a'" + std::string(columns.size() > 2 ? ", 0" : "") + ", 0),";
    values += "('b'" + std::string(columns.size() > 2 ? ", 0" : "") + ", 1),";
    values += "('c'" + std::string(columns.size() > 2 ? ", 0" : "") + ", NULL)";
    if (!c.flag.empty()) {
      test::run_sql(db, "INSERT INTO threads (id, \"" + c.flag +
                            "\") VALUES ('a', 0), ('b', 1), "
                            "('c', NULL);");
    } else {
      test::run_sql(db, "INSERT INTO threads VALUES " + values + ";");
    }
    const std::string before = test::read_file(db);

    auto result = repair_conversation_sidebar(home.path());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["changed"], c.changed);
    if (c.flag.empty()) {
      EXPECT_EQ(test::read_file(db), before);
    } else {
      EXPECT_EQ(test::query_rows(db, "SELECT \"" + c.flag + "\" FROM threads ORDER BY id"),
                (std::vector<std::string>{"0", "0", "0"}));
    }
  }
}

TEST(SidebarRepair, MissingDatabaseOrTableAndDatabaseErrors) {
  test::TempHome home;
  fs::path db = home.path() / "state_5.sqlite";
  auto result = repair_conversation_sidebar(home.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "未找到 Codex 对话数据库。");
  EXPECT_FALSE(fs::exists(db));

  // A dangling link counts as missing.
  fs::create_symlink(home.path() / "gone.sqlite", db);
  result = repair_conversation_sidebar(home.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "未找到 Codex 对话数据库。");
  fs::remove(db);

  test::run_sql(db, "CREATE TABLE thread_sections (id TEXT PRIMARY KEY, name TEXT);");
  result = repair_conversation_sidebar(home.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前 Codex 数据库缺少 threads 表。");

  test::write_file(db, "this is not an SQLite database but plain text of some length....");
  result = repair_conversation_sidebar(home.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "file is not a database");
}

}  // namespace
}  // namespace velmora
