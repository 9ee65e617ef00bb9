#include "conversations/sidebar_repair.h"

#include "conversations/conversation_text.h"
#include "core/codex_paths.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::ranges::find(columns, name) != columns.end();
}

// Whether `path` lies below `folder`, compared as written.
bool is_below(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// What a name in the data folder is, without following a link at its end.
enum class EntryKind : std::uint8_t { missing, file, link, other };

// A path that cannot be looked at is a failure; one that is not there (or whose folder is not)
// is missing.
std::expected<EntryKind, std::string> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return EntryKind::missing;
    return std::unexpected(storage_failure_text(errno));
  }
  if (S_ISREG(st.st_mode))
    return EntryKind::file;
  if (S_ISLNK(st.st_mode))
    return EntryKind::link;
  return EntryKind::other;
}

// Where Codex's un-archive puts a rollout back: sessions/YYYY/MM/DD after the date in its name
// ("rollout-YYYY-MM-DDThh-mm-ss-…"). None for a name without such a date.
std::optional<fs::path> unarchived_place(const fs::path& codex_home, const fs::path& file) {
  const std::string name = file.filename().native();
  auto parts = parse_rollout_file_name(name);
  if (!parts)
    return std::nullopt;
  return codex_sessions_folder(codex_home) / std::string(parts->year) / std::string(parts->month) /
         std::string(parts->day) / name;
}

struct RepairRow {
  std::string id;
  std::optional<std::string> rollout_path;
  bool marked = false;  // its archive mark is set (NULL counts, as NULL IS NOT 0)
};

// What the repair does for one thread, decided from where its rollout is on disk, so that a run
// cut short at any point is finished by the next one.
struct ThreadStep {
  enum class Kind : std::uint8_t {
    leave,       // nothing to do, or nothing that can be done
    clear_mark,  // no rollout held back in archived_sessions: the mark is all there is
    point_back,  // the rollout is back under sessions/ already; the row still names the old place
    move,        // the rollout goes from archived_sessions back under sessions/
  };
  Kind kind = Kind::leave;
  fs::path archived;       // move: the rollout in archived_sessions
  fs::path place;          // move, point_back: its place under sessions/
  bool link_made = false;  // move: the link at `place` is there already (a run cut short)
};

// The file that a link at `place` leads to when it is ours: made by a repair, pointing at the
// rollout of that name in archived_sessions.
std::expected<std::optional<fs::path>, std::string> our_link_target(const fs::path& codex_home,
                                                                    const fs::path& place) {
  std::error_code ec;
  fs::path target = fs::read_symlink(place, ec);
  if (ec)
    return std::unexpected(storage_failure_text(ec.value()));
  if (target.is_relative())
    target = place.parent_path() / target;
  target = target.lexically_normal();
  const fs::path archived = codex_archived_sessions_folder(codex_home);
  if (!is_below(target, archived) || target.filename() != place.filename())
    return std::nullopt;
  auto kind = entry_kind(target);
  if (!kind)
    return std::unexpected(kind.error());
  if (*kind != EntryKind::file)
    return std::nullopt;
  return target;
}

std::expected<ThreadStep, std::string> plan_thread(const fs::path& codex_home,
                                                   const RepairRow& row) {
  using Kind = ThreadStep::Kind;
  ThreadStep step;
  const fs::path archived_folder = codex_archived_sessions_folder(codex_home);
  const fs::path named = row.rollout_path ? fs::path(*row.rollout_path) : fs::path();
  // The row's own file. A path outside the data folder (a row restored from another home) that
  // cannot be looked at counts as missing; inside it, that is a failure.
  EntryKind named_kind = EntryKind::missing;
  if (!named.empty()) {
    auto kind = entry_kind(named);
    if (!kind && is_below(named, codex_home))
      return std::unexpected(kind.error());
    named_kind = kind.value_or(EntryKind::missing);
  }

  // The rollout held in archived_sessions: the file the row names there; the file that a link
  // of ours, which the row names, leads to there; or, for a thread still marked, the file of
  // that name there (a row restored from another folder).
  std::optional<fs::path> archived;
  if (named_kind == EntryKind::file && is_below(named, archived_folder)) {
    archived = named;
  } else if (named_kind == EntryKind::link && is_below(named, codex_home)) {
    auto target = our_link_target(codex_home, named);
    if (!target)
      return std::unexpected(target.error());
    if (*target && unarchived_place(codex_home, **target) == named)
      archived = **target;
  } else if (row.marked && !named.filename().empty()) {
    const fs::path same_name = archived_folder / named.filename();
    auto kind = entry_kind(same_name);
    if (!kind)
      return std::unexpected(kind.error());
    if (*kind == EntryKind::file)
      archived = same_name;
  }

  if (archived) {
    auto place = unarchived_place(codex_home, *archived);
    if (!place)
      return step;  // no date to file it under: Codex would archive it again
    auto kind = entry_kind(*place);
    if (!kind)
      return std::unexpected(kind.error());
    if (*kind == EntryKind::link) {
      auto target = our_link_target(codex_home, *place);
      if (!target)
        return std::unexpected(target.error());
      if (*target != archived)
        return step;  // a link that is not ours
      step.link_made = true;
    } else if (*kind != EntryKind::missing) {
      return step;  // another file already holds its place: nothing is overwritten
    }
    step.kind = Kind::move;
    step.archived = std::move(*archived);
    step.place = std::move(*place);
    return step;
  }

  if (named_kind == EntryKind::missing && !named.empty()) {
    // The row names a file that is gone; when the rollout of that name is back under sessions/
    // (a run of an older repair cut short after the move), the row follows it.
    if (auto place = unarchived_place(codex_home, named); place && *place != named) {
      auto kind = entry_kind(*place);
      if (!kind)
        return std::unexpected(kind.error());
      if (*kind == EntryKind::file) {
        step.kind = Kind::point_back;
        step.place = std::move(*place);
        return step;
      }
    }
  }
  if (row.marked)
    step.kind = Kind::clear_mark;
  return step;
}

// The link that stands at a rollout's place under sessions/ while its row is changed: the row
// and the file can only change one after the other, and the row's path must lead to the
// rollout at every moment, for Codex opens a thread through that path alone. The link points at
// the rollout by a path relative to its folder, so that a copy of the data folder keeps it.
std::expected<void, std::string> make_place_link(const ThreadStep& step) {
  if (auto made = ensure_dir_all(step.place.parent_path()); !made)
    return std::unexpected(std::move(made.error().text));
  const fs::path relative = step.archived.lexically_relative(step.place.parent_path());
  if (::symlink(relative.c_str(), step.place.c_str()) != 0)
    return std::unexpected(storage_failure_text(errno));
  return {};
}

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
  auto connection = SqliteConnection::open_held(database);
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
  // again at its next start while the file stays in archived_sessions; it opens a thread through
  // the path its row names. So each thread is un-archived as Codex does it, its rollout back
  // under sessions/ by its date and its row following, in an order that leaves a thread Codex
  // opens after a stop at any point: a link at the new place first, then the row, then the file
  // over the link. What a run cut short left is read off the disk by the next run and finished.
  // A thread whose rollout cannot go back keeps its mark and is not counted.
  std::vector<RepairRow> rows;
  {
    auto query =
        connection->prepare("SELECT id, rollout_path, " + quoted + " IS NOT 0 FROM threads");
    if (!query)
      return std::unexpected(query.error());
    auto read = for_each_row(*query, [&](const SqliteStatement& row) {
      if (auto id = row.column_as_text(0))
        rows.push_back({std::move(*id), row.column_text(1), row.column_int64(2) != 0});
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

  // The row of a thread whose rollout is (or is about to be) at `place`.
  auto point_row_at = [&](const std::string& id,
                          const fs::path& place) -> std::expected<void, std::string> {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (auto bound = moved_update->bind_text(1, place.native()); !bound)
      return bound;
    if (has_updated_at) {
      if (auto bound = moved_update->bind_int64(2, now_ms / 1000); !bound)
        return bound;
    }
    if (has_updated_at_ms) {
      if (auto bound = moved_update->bind_int64(3, now_ms); !bound)
        return bound;
    }
    if (auto bound = moved_update->bind_text(4, id); !bound)
      return bound;
    auto done = moved_update->step();
    auto reset = moved_update->reset();
    if (!done)
      return std::unexpected(done.error());
    return reset;
  };

  // What each thread needs, all decided before anything changes.
  std::vector<std::pair<const RepairRow*, ThreadStep>> steps;
  for (const auto& row : rows) {
    auto step = plan_thread(codex_home, row);
    if (!step)
      return std::unexpected(step.error());
    if (step->kind != ThreadStep::Kind::leave)
      steps.emplace_back(&row, std::move(*step));
  }
  // First the links, so that each new place leads to its rollout before a row names it.
  for (const auto& [row, step] : steps) {
    if (step.kind == ThreadStep::Kind::move && !step.link_made) {
      if (auto linked = make_place_link(step); !linked)
        return std::unexpected(linked.error());
    }
  }
  // Then every row in one transaction: a failure changes none of them. The links stay either
  // way: whether or not the rows changed (a sync that failed after the commit was written),
  // they lead to the rollouts, and the next run uses them.
  std::int64_t changed = 0;
  auto updated = run_in_transaction(*connection, [&]() -> std::expected<void, std::string> {
    for (const auto& [row, step] : steps) {
      if (step.kind != ThreadStep::Kind::clear_mark) {
        if (auto pointed = point_row_at(row->id, step.place); !pointed)
          return pointed;
        ++changed;
        continue;
      }
      if (auto bound = kept_update->bind_text(1, row->id); !bound)
        return bound;
      auto done = kept_update->step();
      auto reset = kept_update->reset();
      if (!done)
        return std::unexpected(done.error());
      if (!reset)
        return reset;
      changed += connection->changes();
    }
    return {};
  });
  if (!updated)
    return std::unexpected(updated.error());
  // Last the files, each taking its link's place in one step. Should one fail, its row's path
  // still leads to the rollout through the link, and the next run moves the file.
  for (const auto& [row, step] : steps) {
    if (step.kind != ThreadStep::Kind::move)
      continue;
    if (::rename(step.archived.c_str(), step.place.c_str()) != 0)
      return std::unexpected(storage_failure_text(errno));
    // Codex's un-archive marks the file as just touched.
    std::error_code ignored;
    fs::last_write_time(step.place, fs::file_time_type::clock::now(), ignored);
  }
  result["changed"] = changed;
  return result;
}

}  // namespace velmora
