// The SQLite layer's row loop against a real in-memory database: every row handed over in order,
// and a step that fails part-way ends the loop with the database's own text. Its transaction:
// kept whole when the work and the commit succeed, gone whole when either fails.
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(SqliteRows, EachRowInOrderThenTheFailingStepsText) {
  auto db = SqliteConnection::open(":memory:", SqliteConnection::kReadWriteFlags);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)"));
  {
    auto insert = db->prepare("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(insert) << insert.error();
    // abs() of the smallest 64-bit integer is an error SQLite raises while it steps.
    for (std::int64_t k : {1, 2, 3, 4}) {
      ASSERT_TRUE(insert->bind_int64(1, k));
      ASSERT_TRUE(insert->bind_int64(2, k == 3 ? std::numeric_limits<std::int64_t>::min() : -k));
      ASSERT_TRUE(insert->step());
      ASSERT_TRUE(insert->reset());
    }
  }

  struct Case {
    std::string sql;
    std::vector<std::int64_t> rows;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"SELECT k FROM t ORDER BY k DESC", {4, 3, 2, 1}, std::nullopt},
      {"SELECT k FROM t WHERE k > 9", {}, std::nullopt},
      {"SELECT k, abs(v) FROM t ORDER BY k", {1, 2}, "integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto query = db->prepare(c.sql);
    ASSERT_TRUE(query) << query.error();
    std::vector<std::int64_t> rows;
    auto read = for_each_row(
        *query, [&](const SqliteStatement& row) { rows.push_back(row.column_int64(0)); });
    EXPECT_EQ(rows, c.rows);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
    } else {
      EXPECT_TRUE(read) << read.error();
    }
  }
}

TEST(SqliteTransaction, KeptWholeOrGoneWhole) {
  auto db = SqliteConnection::open(":memory:", SqliteConnection::kReadWriteFlags);
  ASSERT_TRUE(db) << db.error();
  // A child row without its parent passes its insert and fails the COMMIT.
  ASSERT_TRUE(db->execute("PRAGMA foreign_keys = ON"));
  ASSERT_TRUE(db->execute("CREATE TABLE parent (k INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(
      db->execute("CREATE TABLE child (k INTEGER PRIMARY KEY, p INTEGER REFERENCES "
                  "parent (k) DEFERRABLE INITIALLY DEFERRED)"));
  auto count = [&] {
    auto query = db->prepare("SELECT count(*) FROM parent");
    std::int64_t rows = -1;
    if (query)
      (void)for_each_row(*query, [&](const SqliteStatement& row) { rows = row.column_int64(0); });
    return rows;
  };

  struct Case {
    const char* name;
    std::vector<std::string> statements;    // run by the work, each to its end
    std::optional<std::string> work_error;  // then the work fails with this text
    std::int64_t parents_after = 0;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"work and commit succeed",
       {"INSERT INTO parent VALUES (1)", "INSERT INTO parent VALUES (2)"},
       std::nullopt,
       2,
       std::nullopt},
      {"the work fails after a change",
       {"INSERT INTO parent VALUES (3)"},
       "the work's own text",
       2,
       "the work's own text"},
      {"a statement of the work fails",
       {"INSERT INTO parent VALUES (4)", "INSERT INTO parent VALUES (1)"},
       std::nullopt,
       2,
       "UNIQUE constraint failed: parent.k"},
      {"the commit fails",
       {"INSERT INTO parent VALUES (5)", "INSERT INTO child VALUES (1, 99)"},
       std::nullopt,
       2,
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run_in_transaction(*db, [&]() -> SqliteResult<void> {
      for (const auto& sql : c.statements) {
        if (auto ran = db->execute(sql); !ran)
          return std::unexpected(ran.error());
      }
      if (c.work_error)
        return std::unexpected(*c.work_error);
      return {};
    });
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_EQ(count(), c.parents_after);
    // No transaction is left open: a new one can begin.
    ASSERT_TRUE(db->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db->execute("ROLLBACK"));
  }

  // A transaction that cannot begin runs no work and leaves the open one as it was.
  ASSERT_TRUE(db->execute("BEGIN"));
  ASSERT_TRUE(db->execute("INSERT INTO parent VALUES (6)"));
  bool ran = false;
  auto nested = run_in_transaction(*db, [&]() -> SqliteResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
  EXPECT_FALSE(ran);
  EXPECT_EQ(count(), 3);
  ASSERT_TRUE(db->execute("ROLLBACK"));
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace velmora
