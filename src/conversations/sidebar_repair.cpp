#include "conversations/sidebar_repair.h"

#include "util/file_helpers.h"
#include "util/unicode_text.h"

namespace velmora {

std::optional<std::string> find_archive_flag_column(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string lower = to_lower_full(name);
    if (lower == "is_archived" || lower == "archived")
      return name;
  }
  return std::nullopt;
}

std::expected<SidebarRepairResult, std::string> repair_conversation_sidebar(
    const std::filesystem::path& codex_home) {
  std::filesystem::path database = codex_home / "state_5.sqlite";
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
  auto changed =
      connection->execute("UPDATE threads SET " + quoted + "=0 WHERE " + quoted + " IS NOT 0");
  if (!changed)
    return std::unexpected(changed.error());
  result["changed"] = *changed;
  return result;
}

}  // namespace velmora
