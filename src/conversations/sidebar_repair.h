// Un-archiving every thread in Codex's state database, as Codex's own un-archive does it, which
// brings archived conversations back into Codex's sidebar.
#pragma once

#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// {"changed"}: the threads that came back: their archive mark cleared, and their rollout back
// under sessions/ where it was in archived_sessions.
using SidebarRepairResult = nlohmann::json;

inline constexpr std::string_view kStateDatabaseMissing = "未找到 Codex 对话数据库。";
inline constexpr std::string_view kThreadsTableMissing = "当前 Codex 数据库缺少 threads 表。";

[[nodiscard]] std::expected<SidebarRepairResult, std::string> repair_conversation_sidebar(
    const std::filesystem::path& codex_home);

// The first name whose lower-case form is "is_archived" or "archived".
std::optional<std::string> find_archive_flag_column(const std::vector<std::string>& names);

}  // namespace velmora
