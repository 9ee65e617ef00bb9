#include "conversations/restore.h"

#include "conversations/backup_archive.h"
#include "conversations/backup_validation.h"
#include "conversations/conversation_text.h"
#include "core/reporter.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"
#include "util/uuid_text.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kStateDb = "state_5.sqlite";
constexpr std::string_view kSessionIndex = "session_index.jsonl";
constexpr std::string_view kGlobalState = ".codex-global-state.json";

// A path that would leave Codex's data folder: absolute, rooted, or with a ".." component.
bool escapes_data_folder(std::string_view path) {
  if (path.starts_with("/"))
    return true;
  fs::path p{std::string(path)};
  if (p.has_root_path())
    return true;
  for (const auto& component : p) {
    if (component == "..")
      return true;
  }
  return false;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty())
    return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The live file as strict UTF-8 text.
std::expected<std::string, std::string> read_live_text(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(std::move(bytes.error().text));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The id and time of one session index line; none for a line that is not such an entry.
using IndexTime = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds (UTC)
struct IndexEntry {
  std::string id;
  std::optional<IndexTime> updated_at;
};

int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or an offset "+HH:MM".
std::optional<IndexTime> parse_rfc3339(std::string_view text) {
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 1 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok())
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 9)
        nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0)
      return std::nullopt;
    for (std::size_t k = count; k < 9; ++k)
      nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59)
      return std::nullopt;
    offset = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size())
    return std::nullopt;
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return IndexTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A thread id as Codex compares it: Codex reads the id as a UUID, which its parser accepts
// hyphenated, as 32 plain digits, in braces or after "urn:uuid:", in either letter case. Such
// an id becomes its lower-case hyphenated form; any other text stays as written.
std::string thread_id_key(std::string_view id) {
  std::string_view body = id;
  if (body.size() == 45 && ascii_lower(body.substr(0, 9)) == "urn:uuid:")
    body.remove_prefix(9);
  else if (body.size() == 38 && body.front() == '{' && body.back() == '}')
    body = body.substr(1, 36);
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? body[i] != '-' : hex_value(body[i]) < 0)
        return std::string(id);
      if (!hyphen)
        digits += body[i];
    }
  } else if (body.size() == 32 && body.data() == id.data()) {
    for (char c : body) {
      if (hex_value(c) < 0)
        return std::string(id);
    }
    digits = body;
  } else {
    return std::string(id);
  }
  std::string key = ascii_lower(digits);
  for (std::size_t at : {8, 13, 18, 23})
    key.insert(at, 1, '-');
  return key;
}

std::optional<IndexEntry> read_index_entry(std::string_view line) {
  auto value = parse_bounded_json(line, kSessionIndex);
  if (!value || !value->is_object())
    return std::nullopt;
  auto id = value->find("id");
  if (id == value->end() || !id->is_string())
    return std::nullopt;
  IndexEntry entry{thread_id_key(id->get_ref<const std::string&>()), std::nullopt};
  auto updated = value->find("updated_at");
  if (updated != value->end() && updated->is_string())
    entry.updated_at = parse_rfc3339(updated->get<std::string>());
  return entry;
}

// --- JSON objects as their written members --------------------------------------------------

// One member of a JSON object as written: the key's text (quotes and escapes included) and the
// value's text, both views into the file's text.
struct RawMember {
  std::string_view key_text;
  std::string_view value;
};

// Members by their decoded key; of a key written twice the last one counts, as when parsed.
using RawObject = std::map<std::string, RawMember>;

std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// The end of the string token that begins at `at` (just past its closing quote).
std::size_t end_of_json_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return text.size();
}

// The end of the value that begins at `at`.
std::size_t end_of_json_value(std::string_view text, std::size_t at) {
  if (at >= text.size())
    return at;
  if (text[at] == '"')
    return end_of_json_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      char c = text[at];
      if (c == '"') {
        at = end_of_json_string(text, at);
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if ((c == '}' || c == ']') && --depth == 0)
        return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
    ++at;
  return at;
}

// The members of `text`, an object that has already been parsed as valid JSON.
RawObject split_json_object(std::string_view text) {
  RawObject members;
  if (text.starts_with("\xEF\xBB\xBF"))  // a byte order mark, which the parser skips as well
    text.remove_prefix(3);
  std::size_t at = skip_json_space(text, 0) + 1;  // past "{"
  for (;;) {
    at = skip_json_space(text, at);
    if (at >= text.size() || text[at] != '"')
      return members;
    std::size_t key_end = end_of_json_string(text, at);
    std::string_view key_text = text.substr(at, key_end - at);
    at = skip_json_space(text, key_end) + 1;  // past ":"
    at = skip_json_space(text, at);
    std::size_t value_end = end_of_json_value(text, at);
    std::string key = json::parse(key_text).get<std::string>();
    members.insert_or_assign(std::move(key), RawMember{key_text, text.substr(at, value_end - at)});
    at = skip_json_space(text, value_end);
    if (at >= text.size() || text[at] != ',')
      return members;
    ++at;
  }
}

bool is_json_object_text(std::string_view value) {
  return !value.empty() && value.front() == '{';
}

// An object written anew from its members, in key order, without spaces between them.
std::string join_json_object(const RawObject& members,
                             const std::map<std::string, std::string>& replaced = {}) {
  std::string out = "{";
  for (const auto& [key, member] : members) {
    if (out.size() > 1)
      out += ',';
    out += member.key_text;
    out += ':';
    auto changed = replaced.find(key);
    out += changed == replaced.end() ? member.value : std::string_view(changed->second);
  }
  out += '}';
  return out;
}

void remove_temporary_database(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  // SQLite's side files of the attached copy, should a journal have been left behind.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    fs::remove(fs::path(path.native() + suffix), ignored);
}

// Codex's record of the migrations its schema went through: it describes the live file, and a
// newer Codex's rows would make the live database claim migrations it never ran.
constexpr std::string_view kMigrationsTable = "_sqlx_migrations";

// One unique key of a live table: its columns and, for each, the collation it compares with.
struct TableKey {
  std::vector<std::pair<std::string, std::string>> columns;
};

// The live table's unique keys (its primary key and every unique index that is not partial or
// on expressions).
std::expected<std::vector<TableKey>, std::string> list_table_keys(SqliteConnection& connection,
                                                                  const std::string& table) {
  std::vector<TableKey> keys;
  bool primary_key_index = false;
  auto indexes = connection.prepare("PRAGMA main.index_list(" + quote_sql_identifier(table) + ")");
  if (!indexes)
    return std::unexpected(indexes.error());
  std::vector<std::string> unique;
  for (;;) {
    auto row = indexes->step();
    if (!row)
      return std::unexpected(row.error());
    if (!*row)
      break;
    // seq, name, unique, origin, partial
    auto name = indexes->column_text(1);
    auto origin = indexes->column_text(3);
    if (origin && *origin == "pk")
      primary_key_index = true;
    if (name && indexes->column_int64(2) == 1 && indexes->column_int64(4) == 0)
      unique.push_back(std::move(*name));
  }
  indexes = SqliteStatement();
  for (const auto& index : unique) {
    auto info = connection.prepare("PRAGMA main.index_xinfo(" + quote_sql_identifier(index) + ")");
    if (!info)
      return std::unexpected(info.error());
    TableKey key;
    bool usable = true;
    for (;;) {
      auto row = info->step();
      if (!row)
        return std::unexpected(row.error());
      if (!*row)
        break;
      // seqno, cid, name, desc, coll, key
      if (info->column_int64(5) != 1)
        continue;
      auto column = info->column_text(2);
      if (info->column_int64(1) < 0 || !column) {
        usable = false;
        continue;
      }
      key.columns.emplace_back(std::move(*column), info->column_text(4).value_or("BINARY"));
    }
    if (usable && !key.columns.empty())
      keys.push_back(std::move(key));
  }
  // An INTEGER PRIMARY KEY is the rowid itself and has no index of its own.
  if (!primary_key_index) {
    auto info = connection.prepare("PRAGMA main.table_info(" + quote_sql_identifier(table) + ")");
    if (!info)
      return std::unexpected(info.error());
    TableKey key;
    for (;;) {
      auto row = info->step();
      if (!row)
        return std::unexpected(row.error());
      if (!*row)
        break;
      auto column = info->column_text(1);
      if (column && info->column_int64(5) > 0)
        key.columns.emplace_back(std::move(*column), "BINARY");
    }
    if (!key.columns.empty())
      keys.push_back(std::move(key));
  }
  return keys;
}

// The backup rows that have no live twin by any key the two tables share, after the insert:
// the rows that the insert refused for another reason. A table without such a key received
// every row it could take, so the refused ones are those the insert did not count.
std::expected<std::int64_t, std::string> count_refused_rows(SqliteConnection& connection,
                                                            const std::string& table,
                                                            const std::vector<std::string>& shared,
                                                            std::int64_t inserted) {
  auto keys = list_table_keys(connection, table);
  if (!keys)
    return std::unexpected(keys.error());
  const std::string name = quote_sql_identifier(table);
  std::string sql = "SELECT count(*) FROM backupdb." + name + " AS b";
  std::string conditions;
  for (const auto& key : *keys) {
    const bool all_shared = std::ranges::all_of(key.columns, [&](const auto& column) {
      return std::ranges::find(shared, column.first) != shared.end();
    });
    if (!all_shared)
      continue;
    std::string match;
    for (const auto& [column, collation] : key.columns) {
      if (!match.empty())
        match += " AND ";
      const std::string quoted = quote_sql_identifier(column);
      match += "l." + quoted + " = b." + quoted + " COLLATE " + quote_sql_identifier(collation);
    }
    conditions += (conditions.empty() ? " WHERE " : " AND ");
    conditions += "NOT EXISTS (SELECT 1 FROM main." + name + " AS l WHERE " + match + ")";
  }
  auto count = connection.prepare(sql + conditions);
  if (!count)
    return std::unexpected(count.error());
  auto row = count->step();
  if (!row)
    return std::unexpected(row.error());
  const std::int64_t rows = *row ? count->column_int64(0) : 0;
  if (conditions.empty())
    return std::max<std::int64_t>(0, rows - inserted);
  return rows;
}

// The first read of one side of the merge: none when it reads, the reason when the file is no
// readable database, an error otherwise.
std::expected<std::optional<std::string>, std::string> damaged_database(
    SqliteConnection& connection,
    std::expected<std::unordered_set<std::string>, std::string>& tables) {
  if (tables)
    return std::optional<std::string>();
  if (connection.last_error_is_damaged_database())
    return std::optional<std::string>(tables.error());
  return std::unexpected(tables.error());
}

std::expected<DatabaseMerge, std::string> merge_attached(SqliteConnection& connection,
                                                         const fs::path& copy) {
  DatabaseMerge merge;
  auto live_tables = list_sqlite_tables(connection, "main");
  auto live_damage = damaged_database(connection, live_tables);
  if (!live_damage)
    return std::unexpected(live_damage.error());
  if (*live_damage) {
    merge.left_alone = "当前的 state_5.sqlite 不是可读取的数据库（" + **live_damage +
                       "），已保持原样，未合并备份中的数据库记录。";
    return merge;
  }

  auto attach = connection.prepare("ATTACH DATABASE ?1 AS backupdb");
  if (!attach)
    return std::unexpected(attach.error());
  if (auto bound = attach->bind_text(1, copy.native()); !bound)
    return std::unexpected(bound.error());
  if (auto done = attach->step(); !done) {
    if (!connection.last_error_is_damaged_database())
      return std::unexpected(done.error());
    merge.left_alone = "备份中的 state_5.sqlite 不是可读取的数据库（" + done.error() +
                       "），当前数据库已保持原样。";
    return merge;
  }
  attach = SqliteStatement();

  auto backup_tables = list_sqlite_tables(connection, "backupdb");
  auto backup_damage = damaged_database(connection, backup_tables);
  if (!backup_damage)
    return std::unexpected(backup_damage.error());
  if (*backup_damage) {
    (void)connection.execute("DETACH DATABASE backupdb");
    merge.left_alone = "备份中的 state_5.sqlite 不是可读取的数据库（" + **backup_damage +
                       "），当前数据库已保持原样。";
    return merge;
  }

  for (const auto& table : *backup_tables) {
    if (!live_tables->contains(table) || table.starts_with("sqlite_") || table == kMigrationsTable)
      continue;
    auto live_columns = list_table_columns(connection, "main", table);
    if (!live_columns)
      return std::unexpected(live_columns.error());
    auto backup_columns = list_table_columns(connection, "backupdb", table);
    if (!backup_columns)
      return std::unexpected(backup_columns.error());
    std::unordered_set<std::string> backup_set(backup_columns->begin(), backup_columns->end());
    auto shared = retain_shared_columns(*live_columns, backup_set);
    if (shared.empty())
      continue;
    std::string columns;
    for (const auto& quoted : quote_sql_identifiers(shared)) {
      if (!columns.empty())
        columns += ",";
      columns += quoted;
    }
    const std::string name = quote_sql_identifier(table);
    auto inserted = connection.execute("INSERT OR IGNORE INTO main." + name + " (" + columns +
                                       ") SELECT " + columns + " FROM backupdb." + name);
    if (!inserted)
      return std::unexpected(inserted.error());
    merge.inserted += *inserted;
    auto refused = count_refused_rows(connection, table, shared, *inserted);
    if (!refused)
      return std::unexpected(refused.error());
    if (*refused > 0)
      merge.refused[table] = *refused;
  }
  if (auto detached = connection.execute("DETACH DATABASE backupdb"); !detached)
    return std::unexpected(detached.error());
  return merge;
}

constexpr std::string_view kWriteFailedFrame = "无法写入恢复的文件 ";
constexpr std::string_view kSafetyBackupFailedFrame = "无法创建恢复前的安全备份：";
constexpr std::string_view kDatabaseMergeFailedFrame = "合并 state_5.sqlite 失败：";

// "无法写入恢复的文件 {path}：{why}".
std::string write_failed_text(const std::string& path, const std::string& why) {
  return std::string(kWriteFailedFrame) + path + "：" + why;
}

// Streams one listed file from the archive into its target: inflated, hashed and written to a
// temporary file beside the target, which replaces the target only once the bytes proved to be
// the listed ones.
FileResult extract_listed_file(BackupArchiveReader& reader,
                               const ManifestFile& file,
                               const fs::path& target) {
  std::optional<std::string> read_error;
  auto written = write_file_atomically_streamed(target, [&](const ByteSink& write) -> FileResult {
    auto read = reader.read_listed(file, [&](std::string_view piece) -> FileResult {
      if (auto put = write(piece); !put)
        return std::unexpected(write_failed_text(file.path, put.error()));
      return {};
    });
    if (!read)
      read_error = read.error();
    return read;
  });
  if (written || read_error)
    return written;
  return std::unexpected(write_failed_text(file.path, written.error()));
}

// Restores missing files side by side while the restore goes on through the manifest: each
// worker reads the archive with a reader of its own and writes each file as a stream. The error
// reported is the one of the earliest file that failed.
class FileExtractors {
 public:
  FileExtractors(const fs::path& archive, std::size_t threads) : archive_(archive) {
    // Fewer workers when readers or threads cannot be had; with none the files are restored
    // in place.
    for (std::size_t t = 0; t < threads; ++t) {
      auto reader = std::make_unique<BackupArchiveReader>();
      if (!reader->open(archive_))
        break;
      try {
        threads_.emplace_back([this, r = reader.get()] { run(*r); });
      } catch (const std::system_error&) {
        break;
      }
      readers_.push_back(std::move(reader));
    }
  }
  ~FileExtractors() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
      thread.join();
  }
  FileExtractors(const FileExtractors&) = delete;
  FileExtractors& operator=(const FileExtractors&) = delete;

  void extract(std::size_t order, const ManifestFile& file, fs::path target) {
    if (threads_.empty()) {
      if (!in_place_) {
        in_place_ = std::make_unique<BackupArchiveReader>();
        if (auto opened = in_place_->open(archive_); !opened) {
          record(order, std::unexpected(opened.error()));
          return;
        }
      }
      record(order, guarded_extract(*in_place_, file, target));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({order, &file, std::move(target)});
      ++pending_;
    }
    wake_.notify_one();
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return error_.has_value();
  }

  // Waits until every queued file has been restored; the earliest failure's text, if any.
  std::optional<std::string> drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
    if (!error_)
      return std::nullopt;
    return error_->second;
  }

 private:
  struct Job {
    std::size_t order;
    const ManifestFile* file;
    fs::path target;
  };

  static FileResult guarded_extract(BackupArchiveReader& reader,
                                    const ManifestFile& file,
                                    const fs::path& target) {
    try {
      return extract_listed_file(reader, file, target);
    } catch (const std::exception& error) {
      return std::unexpected(write_failed_text(file.path, error.what()));
    } catch (...) {
      return std::unexpected(write_failed_text(file.path, "unknown error"));
    }
  }

  void record(std::size_t order, const FileResult& result) {
    if (result)
      return;
    std::lock_guard lock(mutex_);
    if (!error_ || order < error_->first)
      error_ = std::pair{order, result.error()};
  }

  void run(BackupArchiveReader& reader) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      record(job.order, guarded_extract(reader, *job.file, job.target));
      {
        std::lock_guard lock(mutex_);
        --pending_;
      }
      idle_.notify_all();
    }
  }

  fs::path archive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::optional<std::pair<std::size_t, std::string>> error_;
  std::vector<std::unique_ptr<BackupArchiveReader>> readers_;
  std::unique_ptr<BackupArchiveReader> in_place_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::vector<std::string> retain_shared_columns(const std::vector<std::string>& live,
                                               const std::unordered_set<std::string>& backup) {
  std::vector<std::string> out;
  for (const auto& column : live) {
    if (backup.contains(column))
      out.push_back(column);
  }
  return out;
}

// "state_5.backup-{uuid}.sqlite": the merge's copy of the backup's database.
bool is_database_copy_name(std::string_view name) {
  constexpr std::string_view kStart = "state_5.backup-";
  constexpr std::string_view kEnd = ".sqlite";
  if (name.size() != kStart.size() + 36 + kEnd.size() || !name.starts_with(kStart) ||
      !name.ends_with(kEnd))
    return false;
  std::string_view uuid = name.substr(kStart.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    char c = uuid[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

void remove_stale_temporary_files(const fs::path& codex_home) {
  for (const char* folder : {"sessions", "archived_sessions"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(codex_home / folder, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code status_error;
      if (it->symlink_status(status_error).type() == fs::file_type::regular &&
          is_atomic_write_temp_name(it->path().filename().native())) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  // The database copies beside the live database, and the atomic writer's temporary files of
  // such a copy (".state_5.backup-{uuid}.sqlite.velmora-{uuid}.tmp").
  std::error_code ec;
  fs::directory_iterator it(codex_home, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() != fs::file_type::regular)
      continue;
    std::string name = it->path().filename().native();
    bool ours = is_database_copy_name(name);
    if (!ours && is_atomic_write_temp_name(name)) {
      // ".{copy name}.velmora-{uuid}.tmp"
      constexpr std::size_t kTail = std::string_view(".velmora-").size() + 36 + 4;
      ours = is_database_copy_name(std::string_view(name).substr(1, name.size() - 1 - kTail));
    }
    if (ours) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// What the merge could not do, in the restore's result: "databaseLeftAlone", "notMerged" (rows
// by table) and "notes" (the texts for the user), each only when there is something to say.
static void add_database_merge(RestoreResult& result, const DatabaseMerge& merge) {
  if (merge.left_alone)
    result["databaseLeftAlone"] = true;
  if (!merge.refused.empty()) {
    json rows = json::object();
    for (const auto& [table, count] : merge.refused)
      rows[table] = count;
    result["notMerged"] = std::move(rows);
  }
  if (auto notes = describe_database_merge(merge); !notes.empty())
    result["notes"] = notes;
}

std::vector<std::string> describe_database_merge(const DatabaseMerge& merge) {
  std::vector<std::string> notes;
  if (merge.left_alone)
    notes.push_back(*merge.left_alone);
  for (const auto& [table, rows] : merge.refused)
    notes.push_back("state_5.sqlite 的 " + table + " 表有 " + std::to_string(rows) +
                    " 行备份记录未能合并（当前数据库的约束拒绝了这些记录）。");
  return notes;
}

std::expected<DatabaseMerge, std::string> merge_state_database(const fs::path& live_db,
                                                               std::string_view backup_bytes) {
  fs::path copy = live_db;
  copy.replace_extension(".backup-" + new_uuid_text() + ".sqlite");
  if (auto written = write_file_atomically(copy, backup_bytes, kOwnerOnlyFileMode); !written)
    return std::unexpected(written.error());
  std::expected<DatabaseMerge, std::string> result;
  {
    auto connection = SqliteConnection::open(live_db, SqliteConnection::kReadWriteFlags);
    if (!connection)
      result = std::unexpected(connection.error());
    else
      result = merge_attached(*connection, copy);
  }  // the connection is closed here, before its copy is removed
  remove_temporary_database(copy);
  return result;
}

LineMerge merge_session_index(std::string_view live_text, std::string_view backup_text) {
  std::unordered_set<std::string> live;
  // The newest time at which the live file names each thread; none when a time cannot be read,
  // which counts as newer than anything the backup holds.
  std::unordered_map<std::string, std::optional<IndexTime>> newest;
  for (auto& line : split_lines(live_text)) {
    if (line.empty())
      continue;
    if (auto entry = read_index_entry(line)) {
      auto [slot, inserted] = newest.try_emplace(entry->id, entry->updated_at);
      if (!inserted && slot->second && (!entry->updated_at || *slot->second < *entry->updated_at))
        slot->second = entry->updated_at;
    }
    live.insert(std::move(line));
  }
  std::vector<std::string> kept;
  for (auto& line : split_lines(backup_text)) {
    if (line.empty() || live.contains(line))
      continue;
    if (auto entry = read_index_entry(line)) {
      auto found = newest.find(entry->id);
      // Codex takes the last line of an id: an older backup line would rename the thread back.
      if (found != newest.end() &&
          (!found->second || !entry->updated_at || !(*found->second < *entry->updated_at)))
        continue;
    }
    kept.push_back(std::move(line));
  }
  LineMerge merge;
  if (kept.empty())
    return merge;
  merge.added = kept.size();
  merge.text = std::string(trim_end_white_space(live_text)) + "\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i)
      merge.text += "\n";
    merge.text += kept[i];
  }
  merge.text += "\n";
  return merge;
}

std::expected<KeyMerge, std::string> merge_global_state(std::string_view live_text,
                                                        std::string_view backup_text) {
  KeyMerge merge;
  auto live = parse_bounded_json(live_text, kGlobalState);
  auto backup = parse_bounded_json(backup_text, kGlobalState);
  for (const auto* side : {&live, &backup}) {
    if (!*side && side->error() == json_too_deep_text(kGlobalState))
      return std::unexpected(side->error());
  }
  if (!live || !backup || !live->is_object() || !backup->is_object())
    return merge;
  // Both texts are valid JSON objects: their members are taken as written, so that nothing the
  // merge does not add is changed by a parse and a dump.
  RawObject live_members = split_json_object(live_text);
  const RawObject backup_members = split_json_object(backup_text);
  std::map<std::string, std::string> grown;  // live object values that gained keys
  for (const auto& [key, member] : backup_members) {
    auto found = live_members.find(key);
    if (found == live_members.end()) {
      live_members.emplace(key, member);
      ++merge.added;
    } else if (is_json_object_text(found->second.value) && is_json_object_text(member.value)) {
      RawObject inner = split_json_object(found->second.value);
      std::size_t added = 0;
      for (const auto& [inner_key, inner_member] : split_json_object(member.value)) {
        if (inner.emplace(inner_key, inner_member).second)
          ++added;
      }
      if (added) {
        grown[key] = join_json_object(inner);
        merge.added += added;
      }
    }
  }
  if (merge.added)
    merge.text = join_json_object(live_members, grown) + "\n";
  return merge;
}

std::expected<RestoreResult, std::string> restore_conversations(const fs::path& codex_home,
                                                                const fs::path& backup_dir,
                                                                Reporter& reporter) {
  remove_stale_backup_scratch(backup_dir);
  auto archive = choose_backup_archive(backup_dir);
  if (!archive)
    return std::unexpected(archive.error());
  reporter.progress({.label = kRestoreProgressLabel, .percent = 5, .meta = "正在验证备份…"});
  auto validated = validate_backup_archive(*archive);
  if (!validated)
    return std::unexpected(validated.error());

  const auto& merged_files = validated->merged_files;

  // The global state's JSON is read by the key merge: too deep a nesting on either side ends
  // the restore here, before anything is touched.
  if (auto listed = merged_files.find(std::string(kGlobalState)); listed != merged_files.end()) {
    if (json_nesting_depth(listed->second) > kMaxJsonDepth)
      return std::unexpected(json_too_deep_text(kGlobalState));
    fs::path live = codex_home / kGlobalState;
    if (check_path_exists(live)) {
      auto text = read_whole_file(live);
      if (text && json_nesting_depth(*text) > kMaxJsonDepth)
        return std::unexpected(json_too_deep_text(kGlobalState));
    }
  }

  std::string safety_backup;
  auto current = collect_conversation_files(codex_home);
  if (!current.empty()) {
    if (auto made = ensure_backup_folder(backup_dir); !made)
      return std::unexpected(std::string(kSafetyBackupFailedFrame) + made.error());
    auto safety =
        write_backup_archive(codex_home, backup_dir, kSafetyBackupPrefix, current, nullptr);
    if (!safety)
      return std::unexpected(std::string(kSafetyBackupFailedFrame) + safety.error());
    safety_backup = to_utf8_lossy(safety->path.native());
    for (const auto& note : safety->notes)
      reporter.log(note, "error");
  }

  remove_stale_temporary_files(codex_home);

  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  DatabaseMerge database_merge;
  const auto& files = validated->manifest.files;
  FileExtractors extractors(
      *archive,
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, files.size()}));
  std::unordered_set<std::string> queued;  // targets whose restore is under way
  auto fail = [&](std::string text) -> std::expected<RestoreResult, std::string> {
    // Files under way come before this one: let them end, then report.
    if (auto earlier = extractors.drain())
      return std::unexpected(std::move(*earlier));
    return std::unexpected(std::move(text));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (extractors.failed())
      return fail({});
    const std::string& path = files[i].path;
    const bool shared = path == kStateDb || path == kSessionIndex || path == kGlobalState;
    auto held = merged_files.find(path);
    if (shared && held == merged_files.end())
      return fail(std::string(kBackupFileMissingPrefix) + path);
    if (!is_allowed_backup_entry(path))
      return fail(std::string(kRestorePathNotAllowed));
    if (escapes_data_folder(path))
      return fail(std::string(kRestorePathEscapes));
    fs::path target = codex_home / path;
    if (auto made = ensure_dir_all(target.parent_path()); !made)
      return fail(write_failed_text(path, made.error()));
    if (shared) {
      if (auto earlier = extractors.drain())
        return std::unexpected(std::move(*earlier));
    }
    const bool exists = queued.contains(target.native()) || check_path_exists(target);
    if (path == kStateDb && exists) {
      auto merged = merge_state_database(target, held->second);
      if (!merged)
        return fail(std::string(kDatabaseMergeFailedFrame) + merged.error());
      restored += static_cast<std::uint64_t>(merged->inserted);
      database_merge = std::move(*merged);
    } else if (!exists && shared) {
      if (auto written = write_file_atomically(target, held->second); !written)
        return fail(write_failed_text(path, written.error()));
      ++restored;
    } else if (!exists) {
      queued.insert(target.native());
      extractors.extract(i, files[i], std::move(target));
      ++restored;
    } else if (path == kSessionIndex || path == kGlobalState) {
      auto live = read_live_text(target);
      if (!live)
        return fail("无法读取现有的 " + path + "：" + live.error());
      std::string backup_text = to_utf8_lossy(held->second);
      std::string text;
      std::size_t added = 0;
      if (path == kSessionIndex) {
        auto merge = merge_session_index(*live, backup_text);
        text = std::move(merge.text);
        added = merge.added;
      } else {
        auto merge = merge_global_state(*live, backup_text);
        if (!merge)
          return fail(merge.error());
        text = std::move(merge->text);
        added = merge->added;
      }
      if (added) {
        if (auto written = write_file_atomically(target, text); !written)
          return fail(write_failed_text(path, written.error()));
        restored += added;
      }
    } else {
      ++skipped;
    }
    reporter.progress({.label = kRestoreProgressLabel,
                       .percent = progress_percent(10, i + 1, files.size(), 85.0),
                       .meta = path});
  }
  if (auto failed = extractors.drain())
    return std::unexpected(std::move(*failed));
  reporter.progress({.label = kRestoreProgressLabel, .percent = 100, .meta = "恢复完成"});

  RestoreResult result = RestoreResult::object();
  result["backup"] = to_utf8_lossy(archive->native());
  result["restored"] = restored;
  result["safetyBackup"] = safety_backup;
  result["skipped"] = skipped;
  add_database_merge(result, database_merge);
  return result;
}

}  // namespace velmora
