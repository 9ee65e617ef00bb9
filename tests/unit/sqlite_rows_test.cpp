// The SQLite layer's row loop against a real in-memory database: every row handed over in order,
// and a step that fails part-way ends the loop with the database's own text.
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

}  // namespace
}  // namespace velmora
