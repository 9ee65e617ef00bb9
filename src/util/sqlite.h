// A small RAII layer over the SQLite C API: one connection, prepared statements, bound
// parameters. Errors are the database's own message (sqlite3_errmsg), ready to show; a failure
// for want of disk space starts with kDiskFullText (util/user_message.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

template <class T>
using SqliteResult = std::expected<T, std::string>;

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1. The text is copied by SQLite.
  [[nodiscard]] SqliteResult<void> bind_text(int index, std::string_view text);
  [[nodiscard]] SqliteResult<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] SqliteResult<void> bind_null(int index);

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] SqliteResult<bool> step();
  [[nodiscard]] SqliteResult<void> reset();

  int column_count() const;
  // The column as text; none when it is NULL or not of the text storage class.
  std::optional<std::string> column_text(int index) const;
  // The column as UTF-8 text whatever its storage class; none only for NULL.
  std::optional<std::string> column_as_text(int index) const;
  std::int64_t column_int64(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string error_text() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Steps `statement` to its end and hands each row to `each`, which reads it through the
// statement's column functions. A step that fails ends it with the database's text; the rows
// before it have been handed over, none after it.
template <class Each>
[[nodiscard]] SqliteResult<void> for_each_row(SqliteStatement& statement, Each&& each) {
  for (;;) {
    auto row = statement.step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      return {};
    each(std::as_const(statement));
  }
}

class SqliteConnection {
 public:
  // Codex's databases: read-write, created when missing, URI file names, no per-connection
  // mutex.
  static constexpr int kReadWriteFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;
  // Another program's database read only, URI file names, no per-connection mutex.
  static constexpr int kReadOnlyFlags = 0x00000001 | 0x00000040 | 0x00008000;
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens with the given sqlite3_open_v2 flags, extended result codes on and a busy time-out.
  [[nodiscard]] static SqliteResult<SqliteConnection> open(const std::filesystem::path& path,
                                                           int flags,
                                                           int busy_timeout_ms = kBusyTimeoutMs);

  // One of Codex's databases, read-write, for a change made while the program has it to itself
  // (Codex quit). SQLite shares a database in write-ahead-log mode through the "-shm" file,
  // which it maps into memory; a page of that mapping that the file system cannot allocate
  // (a full disk, above all one whose blocks are smaller than a page) ends the process with
  // SIGBUS. So when no other connection has the database open, this one takes it in exclusive
  // locking mode before its first access: the log's index then lives in this process's memory,
  // the "-shm" file is never touched and a full disk fails a write with kDiskFullText.
  // Other processes wait for the lock (with their own busy time-out) until the connection
  // closes, so keep it for one change; databases ATTACHed to it are held the same way.
  // A database in rollback-journal mode maps nothing and is shared as `open` shares it.
  // When another connection (of any process) has the database open, its index is shared with
  // it as `open` does, and only when the disk still has room: kDiskFullText otherwise.
  [[nodiscard]] static SqliteResult<SqliteConnection> open_held(const std::filesystem::path& path);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  [[nodiscard]] SqliteResult<SqliteStatement> prepare(std::string_view sql);
  // Runs one statement without parameters to its end; returns the rows it changed.
  [[nodiscard]] SqliteResult<std::int64_t> execute(std::string_view sql);
  std::int64_t changes() const;
  std::string error_text() const;
  // Whether the last failure said that the file is no database or a damaged one.
  bool last_error_is_damaged_database() const;
  // Closes now (also done by the destructor). Statements must be gone first.
  void close();

  sqlite3* handle() const { return db_; }
  // Whether open_held took the database for this connection alone (its log index in memory).
  bool holds_alone() const { return holds_alone_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  bool holds_alone_ = false;
};

// Runs `work` (which returns SqliteResult<void>) as one write transaction: BEGIN IMMEDIATE
// first, COMMIT when it succeeds. When the work or the commit fails, the transaction is rolled
// back (a rollback that fails is passed over) and the first failure is returned. The statements
// the work prepares must be gone when it returns, so that none is running at the COMMIT or the
// ROLLBACK.
template <class Work>
[[nodiscard]] SqliteResult<void> run_in_transaction(SqliteConnection& connection, Work&& work) {
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(begun.error());
  SqliteResult<void> done = work();
  if (done) {
    if (auto committed = connection.execute("COMMIT"); !committed)
      done = std::unexpected(committed.error());
  }
  if (!done)
    (void)connection.execute("ROLLBACK");
  return done;
}

// Why a database could not be copied: the database's text, and whether the source is not a
// readable database at all (junk or damaged pages) rather than busy or unreadable.
struct SqliteCopyError {
  std::string text;
  bool damaged_source = false;
};

// Copies the database at `source`, opened read-only (its write-ahead log and shared-memory
// files are SQLite's to manage), as one read transaction sees it, into `target` through
// SQLite's online backup. A source held busy by a writer is retried for a while.
[[nodiscard]] std::expected<void, SqliteCopyError> copy_sqlite_database(
    const std::filesystem::path& source,
    const std::filesystem::path& target);

// The name between double quotes with every double quote inside doubled, for use as an SQL
// identifier.
std::string quote_sql_identifier(std::string_view name);
std::vector<std::string> quote_sql_identifiers(const std::vector<std::string>& names);

// Table names of one schema ("main", or the name of an attached database).
[[nodiscard]] SqliteResult<std::unordered_set<std::string>> list_sqlite_tables(
    SqliteConnection& connection,
    std::string_view schema = "main");
// A table's column names in table order.
[[nodiscard]] SqliteResult<std::vector<std::string>>
list_table_columns(SqliteConnection& connection, std::string_view schema, std::string_view table);

}  // namespace velmora
