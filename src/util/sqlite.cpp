#include "util/sqlite.h"

#include "util/user_message.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <utility>

namespace velmora {

static_assert(SqliteConnection::kReadWriteFlags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
static_assert(SqliteConnection::kReadOnlyFlags ==
              (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

namespace {

// Whether a failure came from a full disk: SQLite's own code for it, or an I/O error whose
// system error says so (a failed extension of the "-shm" file, a failed sync).
bool is_disk_full(int code, int system_error) {
  if ((code & 0xFF) == SQLITE_FULL)
    return true;
  return (code & 0xFF) == SQLITE_IOERR && (system_error == ENOSPC || system_error == EDQUOT);
}

std::string with_disk_full_note(std::string text, bool disk_full) {
  if (!disk_full)
    return text;
  return std::string(kDiskFullText) + "（" + text + "）";
}

std::string message_of(sqlite3* db, int rc) {
  if (db)
    return with_disk_full_note(
        sqlite3_errmsg(db), is_disk_full(sqlite3_extended_errcode(db), sqlite3_system_errno(db)));
  return with_disk_full_note(sqlite3_errstr(rc), is_disk_full(rc, 0));
}

// The room a database's folder must still have before its "-shm" file is shared with another
// connection: the index of a few thousand log frames, and the log's own growth meanwhile.
constexpr unsigned long long kRoomToShareIndex = 1024 * 1024;

bool folder_has_room(const std::filesystem::path& database) {
  std::filesystem::path folder = database.parent_path();
  if (folder.empty())
    folder = ".";
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0)
    return true;  // nothing known: SQLite's own calls report what fails
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= kRoomToShareIndex;
}

// How long open_held waits for the other connections of a database to go before it shares
// the database with them: a connection in write-ahead-log mode keeps its lock while it is open,
// so only one that is just ending (a process quitting) is worth waiting for.
constexpr int kHoldWaitMs = 1000;

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

std::string SqliteStatement::error_text() const {
  return message_of(db_, SQLITE_MISUSE);
}

SqliteResult<void> SqliteStatement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

SqliteResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

SqliteResult<void> SqliteStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

SqliteResult<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return std::unexpected(error_text());
}

SqliteResult<void> SqliteStatement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

int SqliteStatement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::optional<std::string> SqliteStatement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
    return std::nullopt;
  return column_as_text(index);
}

std::optional<std::string> SqliteStatement::column_as_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL)
    return std::nullopt;
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int length = sqlite3_column_bytes(stmt_, index);
  if (!text)
    return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::int64_t SqliteStatement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

SqliteResult<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path,
                                                      int flags,
                                                      int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  SqliteConnection connection(db);
  if (rc != SQLITE_OK)
    return std::unexpected(message_of(db, rc));
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK)
    return std::unexpected(message_of(db, SQLITE_ERROR));
  return connection;
}

SqliteResult<SqliteConnection> SqliteConnection::open_held(const std::filesystem::path& path) {
  {
    auto held = open(path, kReadWriteFlags, kHoldWaitMs);
    if (!held)
      return held;
    // The mode must be set before the first access: that access then takes the database's
    // exclusive lock and builds the log's index in memory.
    auto exclusive = held->execute("PRAGMA locking_mode=EXCLUSIVE");
    if (!exclusive)
      return std::unexpected(exclusive.error());
    auto first = held->execute("SELECT count(*) FROM sqlite_schema");
    const bool busy = !first && (sqlite3_errcode(held->db_) & 0xFF) == SQLITE_BUSY;
    if (!busy) {
      // Any other failure (no database, damaged, unreadable) is the caller's to meet at its
      // own first statement, on this connection, which maps nothing whatever it does.
      if (first) {
        std::string mode;
        if (auto query = held->prepare("PRAGMA journal_mode")) {
          (void)for_each_row(*query, [&](const SqliteStatement& row) {
            mode = row.column_as_text(0).value_or("");
          });
        }
        if (mode == "wal")
          held->holds_alone_ = true;
        else if (!held->execute("PRAGMA locking_mode=NORMAL"))
          return std::unexpected(held->error_text());
      }
      sqlite3_busy_timeout(held->db_, kBusyTimeoutMs);
      return held;
    }
  }
  // Another connection has it open and shares its index through the mapped file.
  if (!folder_has_room(path))
    return std::unexpected(std::string(kDiskFullText));
  return open(path, kReadWriteFlags);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      holds_alone_(std::exchange(other.holds_alone_, false)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    holds_alone_ = std::exchange(other.holds_alone_, false);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  close();
}

void SqliteConnection::close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

SqliteResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(message_of(db_, rc));
  }
  return SqliteStatement(db_, stmt);
}

SqliteResult<std::int64_t> SqliteConnection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement)
    return std::unexpected(statement.error());
  if (auto done = for_each_row(*statement, [](const SqliteStatement&) {}); !done)
    return std::unexpected(done.error());
  return changes();
}

std::int64_t SqliteConnection::changes() const {
  return sqlite3_changes64(db_);
}

std::string SqliteConnection::error_text() const {
  return message_of(db_, SQLITE_MISUSE);
}

bool SqliteConnection::last_error_is_damaged_database() const {
  if (!db_)
    return false;
  int code = sqlite3_errcode(db_) & 0xFF;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::expected<void, SqliteCopyError> copy_sqlite_database(const std::filesystem::path& source,
                                                          const std::filesystem::path& target) {
  auto from = SqliteConnection::open(source, SqliteConnection::kReadOnlyFlags);
  if (!from)
    return std::unexpected(SqliteCopyError{from.error()});
  auto to = SqliteConnection::open(target, SqliteConnection::kReadWriteFlags);
  if (!to)
    return std::unexpected(SqliteCopyError{to.error()});
  sqlite3_backup* backup = sqlite3_backup_init(to->handle(), "main", from->handle(), "main");
  if (!backup)
    return std::unexpected(SqliteCopyError{to->error_text()});
  int rc = SQLITE_OK;
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 100) {
      sqlite3_sleep(50);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE)
    return {};
  const int primary = rc & 0xFF;
  SqliteCopyError error;
  error.damaged_source = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  error.text = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ||
                       sqlite3_errcode(to->handle()) == SQLITE_OK
                   ? message_of(nullptr, rc)
                   : to->error_text();
  return std::unexpected(std::move(error));
}

std::string quote_sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Runs `sql` and hands the text of `column` of every row that has one to `add`.
template <class Add>
SqliteResult<void> for_each_text(SqliteConnection& connection,
                                 const std::string& sql,
                                 int column,
                                 Add add) {
  auto statement = connection.prepare(sql);
  if (!statement)
    return std::unexpected(statement.error());
  return for_each_row(*statement, [&](const SqliteStatement& row) {
    if (auto text = row.column_text(column))
      add(std::move(*text));
  });
}

}  // namespace

SqliteResult<std::unordered_set<std::string>> list_sqlite_tables(SqliteConnection& connection,
                                                                 std::string_view schema) {
  std::unordered_set<std::string> names;
  auto listed = for_each_text(
      connection,
      "SELECT name FROM " + quote_sql_identifier(schema) + ".sqlite_master WHERE type='table'", 0,
      [&](std::string name) { names.insert(std::move(name)); });
  if (!listed)
    return std::unexpected(listed.error());
  return names;
}

SqliteResult<std::vector<std::string>> list_table_columns(SqliteConnection& connection,
                                                          std::string_view schema,
                                                          std::string_view table) {
  std::vector<std::string> names;
  auto listed = for_each_text(
      connection,
      "PRAGMA " + quote_sql_identifier(schema) + ".table_info(" + quote_sql_identifier(table) + ")",
      1, [&](std::string name) { names.push_back(std::move(name)); });
  if (!listed)
    return std::unexpected(listed.error());
  return names;
}

std::vector<std::string> quote_sql_identifiers(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names)
    out.push_back(quote_sql_identifier(name));
  return out;
}

}  // namespace velmora
