// The sidebar repair on real state databases: Codex's threads table with its archived column,
// differently named and quoted columns, and the failures.
#include "conversations/sidebar_repair.h"

#include "support/codex_data.h"
#include "support/eventually.h"
#include "support/small_disk.h"
#include "support/temp_home.h"
#include "util/user_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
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

// A repair stopped at any point (killed, or failed) leaves one of these: a link at the
// rollout's new place that leads to it, before or after the row names that place; an older
// repair moved the file first and left the row naming the archived file (and its next run
// cleared the mark but kept the path, so Codex listed the thread and could not open it). The
// next repair reads off the disk where the rollout is and finishes: the file under sessions/,
// the row naming it, nothing of ours left.
TEST(SidebarRepair, ARunCutShortIsFinishedByTheNext) {
  const std::string name = "rollout-2026-03-02T09-15-04-" + test::make_thread_id(7) + ".jsonl";
  const std::string archived = "archived_sessions/" + name;
  const std::string place = "sessions/2026/03/02/" + name;
  const std::string content = "{\"type\":\"session_meta\"}\n";
  struct Case {
    std::string name;
    std::string file;     // where the rollout is
    std::string link;     // a link made at this place (relative to the data folder), or ""
    std::string link_to;  // what the link points at, relative to its folder
    int marked;           // the row's mark
    std::string row;      // the place the row names
    int changed;          // what the repair reports
    bool finished;        // the rollout ends at its place, the row naming it
  };
  const std::string ours = "../../../../" + archived;
  const std::vector<Case> cases{
      {"link made, row not yet changed", archived, place, ours, 1, archived, 1, true},
      {"row changed, file not yet moved", archived, place, ours, 0, place, 1, true},
      {"an older repair moved the file", place, "", "", 1, archived, 1, true},
      {"an older repair's next run cleared the mark", place, "", "", 0, archived, 1, true},
      {"a link that is not ours", archived, place, "../../../../elsewhere.jsonl", 1, archived, 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    fs::path codex_home = home.path() / ".codex";
    test::CodexDataFolder data(codex_home);
    const std::string id = test::make_thread_id(7);
    data.create_state_db({{id, c.marked}});
    const fs::path db = codex_home / "state_5.sqlite";
    test::run_sql(db, "UPDATE threads SET rollout_path = '" + (codex_home / c.row).string() + "';");
    data.write(c.file, content);
    if (!c.link.empty()) {
      fs::create_directories((codex_home / c.link).parent_path());
      fs::create_symlink(c.link_to, codex_home / c.link);
    }

    auto result = repair_conversation_sidebar(codex_home);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["changed"], c.changed);
    auto row = test::query_rows(db, "SELECT archived, rollout_path FROM threads");
    if (c.finished) {
      EXPECT_EQ(row, std::vector<std::string>{"0|" + (codex_home / place).string()});
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(codex_home / place)));
      EXPECT_EQ(data.read(place), content);
      EXPECT_FALSE(fs::exists(fs::symlink_status(codex_home / archived)));
    } else {
      EXPECT_EQ(row, std::vector<std::string>{"1|" + (codex_home / archived).string()});
      EXPECT_TRUE(fs::is_symlink(codex_home / c.link));
      EXPECT_EQ(data.read(archived), content);
    }

    result = repair_conversation_sidebar(codex_home);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["changed"], 0);
  }
}

// A completely full disk: the repair's change fails with words that say so, on a tmpfs and on
// an ext4 whose 1 KiB blocks make SQLite's mapped index of the write-ahead log fault where a
// page of it cannot be allocated. Run in a child, so that such a fault is seen, at every
// amount of room left from none to 40 KiB.
TEST(SidebarRepair, AFullDiskIsReportedNotASignal) {
  for (auto kind : {test::SmallDiskKind::tmpfs, test::SmallDiskKind::ext4_small_blocks}) {
    SCOPED_TRACE(test::SmallDisk::name(kind));
    test::TempHome home;
    auto disk = test::SmallDisk::mount(kind, home.path() / "disk");
    if (!disk)
      GTEST_SKIP() << "no small file system to fill: " << disk.error();
    const fs::path codex_home = disk->root() / ".codex";
    const fs::path db = codex_home / "state_5.sqlite";
    test::CodexDataFolder data(home.path() / "pristine");
    std::vector<test::ThreadRow> rows;
    for (int n = 1; n <= 40; ++n)
      rows.push_back({test::make_thread_id(n), 1});
    data.create_state_db(rows);
    int full = 0, repaired = 0;
    for (std::uint64_t left = 0; left <= 40 * 1024; left += 1024) {
      SCOPED_TRACE("room left: " + std::to_string(left));
      disk->unfill();
      fs::remove_all(codex_home);
      fs::create_directories(codex_home);
      fs::copy_file(data.path() / "state_5.sqlite", db);
      disk->fill_leaving(left);
      auto run = test::run_in_child([&](std::string& text) {
        auto result = repair_conversation_sidebar(codex_home);
        text = result ? result->dump() : result.error();
        return result.has_value();
      });
      ASSERT_FALSE(run.signaled) << run.describe();
      if (run.exit_code == 0) {
        ++repaired;
        EXPECT_EQ(run.text, R"({"changed":40})");
      } else {
        ++full;
        EXPECT_TRUE(run.text.starts_with(kDiskFullText)) << run.describe();
      }
      disk->unfill();
      EXPECT_EQ(test::query_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      // A failure changed no row; with room again, the repair runs through.
      EXPECT_EQ(test::query_rows(db, "SELECT DISTINCT archived FROM threads"),
                std::vector<std::string>{run.exit_code == 0 ? "0" : "1"});
      if (run.exit_code != 0) {
        auto again = repair_conversation_sidebar(codex_home);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ((*again)["changed"], 40);
      }
    }
    EXPECT_GT(full, 0) << "the disk was never full";
    std::cout << test::SmallDisk::name(kind) << ": " << full << " full, " << repaired
              << " repaired\n";
  }
}

// The database held alone maps no index file; with another process (the sqlite3 shell, as a
// user or a program would keep it) holding the database open, the repair shares it as before,
// and that process's writes, during and after the repair, are all kept.
TEST(SidebarRepair, AProcessThatHasTheDatabaseOpenLosesNothing) {
  test::TempHome home;
  fs::path codex_home = home.path() / ".codex";
  test::CodexDataFolder data(codex_home);
  const fs::path db = codex_home / "state_5.sqlite";
  data.create_state_db({{test::make_thread_id(1), 1}, {test::make_thread_id(2), 1}});
  fs::remove(codex_home / "state_5.sqlite-shm");
  {
    auto alone = SqliteConnection::open_held(db);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_TRUE(alone->holds_alone());
    EXPECT_TRUE(alone->execute("UPDATE threads SET title = 'held'").has_value());
    EXPECT_FALSE(fs::exists(codex_home / "state_5.sqlite-shm"));
  }

  const std::string shell = "sqlite3 -bail '" + db.string() + "' >/dev/null";
  FILE* writer = ::popen(shell.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  auto say = [&](const std::string& sql) {
    std::fputs((sql + "\n").c_str(), writer);
    std::fflush(writer);
  };
  say(".timeout 10000");
  say("INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider,"
      " cwd, title, sandbox_policy, approval_mode, archived) VALUES ('w1', '/x', 1, 1, 'cli',"
      " 'openai', '/', 'before', 'read-only', 'on-request', 1);");
  ASSERT_TRUE(test::eventually([&] {
    return test::query_rows(db, "SELECT count(*) FROM threads WHERE id = 'w1'") ==
           std::vector<std::string>{"1"};
  }));
  {
    auto shared = SqliteConnection::open_held(db);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_FALSE(shared->holds_alone());
  }
  auto result = repair_conversation_sidebar(codex_home);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["changed"], 3);
  say("INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider,"
      " cwd, title, sandbox_policy, approval_mode, archived) VALUES ('w2', '/x', 1, 1, 'cli',"
      " 'openai', '/', 'after', 'read-only', 'on-request', 1);");
  EXPECT_EQ(::pclose(writer), 0);
  EXPECT_EQ(test::query_rows(db, "SELECT id, archived FROM threads WHERE id LIKE 'w%' ORDER BY id"),
            (std::vector<std::string>{"w1|0", "w2|1"}));
  EXPECT_EQ(test::query_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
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
