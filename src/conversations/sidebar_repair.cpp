#include "conversations/sidebar_repair.h"

#include "core/codex_paths.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::ranges::find(columns, name) != columns.end();
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `path` lies below `folder`, compared as written.
bool is_below(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// The rollout of an archived thread where Codex keeps it: the file its row names when that lies
// in archived_sessions, else the file of that name there (a row restored from another folder).
std::optional<fs::path> archived_rollout(const fs::path& codex_home,
                                         const std::optional<std::string>& rollout_path) {
  if (!rollout_path || rollout_path->empty())
    return std::nullopt;
  const fs::path archived = codex_archived_sessions_folder(codex_home);
  const fs::path named(*rollout_path);
  std::error_code ec;
  if (is_below(named, archived) && fs::is_regular_file(fs::symlink_status(named, ec)))
    return named;
  if (named.filename().empty())
    return std::nullopt;
  fs::path same_name = archived / named.filename();
  if (fs::is_regular_file(fs::symlink_status(same_name, ec)))
    return same_name;
  return std::nullopt;
}

// Where Codex's un-archive puts a rollout back: sessions/YYYY/MM/DD after the date in its name
// ("rollout-YYYY-MM-DDThh-mm-ss-…"). None for a name without such a date.
std::optional<fs::path> unarchived_place(const fs::path& codex_home, const fs::path& file) {
  const std::string name = file.filename().native();
  constexpr std::string_view kStart = "rollout-";
  if (!name.starts_with(kStart) || name.size() < kStart.size() + 11)
    return std::nullopt;
  std::string_view date = std::string_view(name).substr(kStart.size(), 11);
  std::string_view year = date.substr(0, 4), month = date.substr(5, 2), day = date.substr(8, 2);
  if (date[4] != '-' || date[7] != '-' || date[10] != 'T' || !all_digits(year) ||
      !all_digits(month) || !all_digits(day))
    return std::nullopt;
  const int m = std::stoi(std::string(month)), d = std::stoi(std::string(day));
  if (m < 1 || m > 12 || d < 1 || d > 31)
    return std::nullopt;
  return codex_sessions_folder(codex_home) / std::string(year) / std::string(month) /
         std::string(day) / name;
}

struct ArchivedRow {
  std::string id;
  std::optional<std::string> rollout_path;
};

}  // namespace

std::optional<std::string> find_archive_flag_column(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string lower = to_lower_full(name);
    if (lower == "is_archived" || lower == "archived")
      return name;
  }
  return std::nullopt;
}

std::expected<SidebarRepairResult, std::string> repair_conversation_sidebar(
    const fs::path& codex_home) {
  fs::path database = codex_state_database(codex_home);
  if (!check_path_exists(database))
    return std::unexpected(std::string(kStateDatabaseMissing));
  auto connection = SqliteConnection::open(database, SqliteConnection::kReadWriteFlags);
  if (!connection)
    return std::unexpected(connection.error());

  auto tables = list_sqlite_tables(*connection);
  if (!tables)
    return std::unexpected(tables.error());
  if (!tables->contains("threads"))
    return std::unexpected(std::string(kThreadsTableMissing));

  auto columns = list_table_columns(*connection, "main", "threads");
  if (!columns)
    return std::unexpected(columns.error());
  SidebarRepairResult result = SidebarRepairResult::object();
  auto column = find_archive_flag_column(*columns);
  if (!column) {
    result["changed"] = 0;
    return result;
  }
  const std::string quoted = quote_sql_identifier(*column);
  if (!has_column(*columns, "id") || !has_column(*columns, "rollout_path")) {
    // A table that names no rollouts: the mark is all there is to clear.
    auto changed =
        connection->execute("UPDATE threads SET " + quoted + "=0 WHERE " + quoted + " IS NOT 0");
    if (!changed)
      return std::unexpected(changed.error());
    result["changed"] = *changed;
    return result;
  }

  // Codex takes a thread's archive state from the folder of its rollout and archives a thread
  // again at its next start while the file stays in archived_sessions. So each thread is
  // un-archived as Codex does it: its rollout goes back under sessions/ by its date, and its row
  // follows. A thread whose rollout cannot go back keeps its mark and is not counted.
  std::vector<ArchivedRow> rows;
  {
    auto query =
        connection->prepare("SELECT id, rollout_path FROM threads WHERE " + quoted + " IS NOT 0");
    if (!query)
      return std::unexpected(query.error());
    auto read = for_each_row(*query, [&](const SqliteStatement& row) {
      if (auto id = row.column_as_text(0))
        rows.push_back({std::move(*id), row.column_text(1)});
    });
    if (!read)
      return std::unexpected(read.error());
  }
  const bool has_archived_at = has_column(*columns, "archived_at");
  const bool has_updated_at = has_column(*columns, "updated_at");
  const bool has_updated_at_ms = has_column(*columns, "updated_at_ms");
  std::string moved_sql = "UPDATE threads SET " + quoted + "=0, rollout_path=?1";
  std::string kept_sql = "UPDATE threads SET " + quoted + "=0";
  if (has_archived_at) {
    moved_sql += ", archived_at=NULL";
    kept_sql += ", archived_at=NULL";
  }
  if (has_updated_at)
    moved_sql += ", updated_at=?2";
  if (has_updated_at_ms)
    moved_sql += ", updated_at_ms=?3";
  moved_sql += " WHERE id=?4";
  kept_sql += " WHERE id=?1";
  auto moved_update = connection->prepare(moved_sql);
  if (!moved_update)
    return std::unexpected(moved_update.error());
  auto kept_update = connection->prepare(kept_sql);
  if (!kept_update)
    return std::unexpected(kept_update.error());

  std::int64_t changed = 0;
  for (const auto& row : rows) {
    auto archived = archived_rollout(codex_home, row.rollout_path);
    if (!archived) {
      // No rollout held in archived_sessions: clearing the mark is enough.
      if (auto bound = kept_update->bind_text(1, row.id); !bound)
        return std::unexpected(bound.error());
      if (auto done = kept_update->step(); !done)
        return std::unexpected(done.error());
      changed += connection->changes();
      if (auto reset = kept_update->reset(); !reset)
        return std::unexpected(reset.error());
      continue;
    }
    auto target = unarchived_place(codex_home, *archived);
    std::error_code ec;
    if (!target || fs::exists(fs::symlink_status(*target, ec)))
      continue;  // no date to file it under, or another file already there
    if (auto made = ensure_dir_all(target->parent_path()); !made)
      return std::unexpected(made.error());
    fs::rename(*archived, *target, ec);
    if (ec)
      return std::unexpected(io_error_text(ec));
    const auto now = std::chrono::system_clock::now();
    // Codex's un-archive marks the file as just touched.
    fs::last_write_time(*target, fs::file_time_type::clock::now(), ec);
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto update = [&]() -> std::expected<void, std::string> {
      if (auto bound = moved_update->bind_text(1, target->native()); !bound)
        return bound;
      if (has_updated_at) {
        if (auto bound = moved_update->bind_int64(2, now_ms / 1000); !bound)
          return bound;
      }
      if (has_updated_at_ms) {
        if (auto bound = moved_update->bind_int64(3, now_ms); !bound)
          return bound;
      }
      if (auto bound = moved_update->bind_text(4, row.id); !bound)
        return bound;
      if (auto done = moved_update->step(); !done)
        return std::unexpected(done.error());
      return moved_update->reset();
    };
    if (auto updated = update(); !updated) {
      // The file goes back where its row still says it is.
      std::error_code ignored;
      fs::rename(*target, *archived, ignored);
      return std::unexpected(updated.error());
    }
    ++changed;
  }
  result["changed"] = changed;
  return result;
}

}  // namespace velmora
