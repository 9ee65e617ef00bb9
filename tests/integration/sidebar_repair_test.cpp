// The sidebar repair on real state databases: Codex's threads table with its archived column,
// differently named and quoted columns, and the failures.
#include "conversations/sidebar_repair.h"

#include "support/codex_data.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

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
