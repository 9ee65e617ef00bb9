// Restoring the newest backup archive into Codex's data folder without taking anything away:
// missing files are written, the state database, the session index and the global state are
// merged.
#pragma once

#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora {

class App;

// {"backup", "restored", "safetyBackup", "skipped"}, keys in sorted order.
using RestoreResult = nlohmann::json;

inline constexpr std::string_view kSafetyBackupPrefix = "velmora-safety-before-restore";
inline constexpr std::string_view kRestoreProgressLabel = "恢复本地对话";
inline constexpr std::string_view kRestorePathNotAllowed = "恢复路径不在允许范围内。";
inline constexpr std::string_view kRestorePathEscapes = "恢复路径越界。";

std::expected<RestoreResult, std::string> restore_conversations(
    const std::filesystem::path& codex_home,
    const std::filesystem::path& backup_dir,
    App& app);

// The live columns, in live order, that the backup table also has (exact comparison).
std::vector<std::string> retain_shared_columns(const std::vector<std::string>& live,
                                               const std::unordered_set<std::string>& backup);

// Inserts the backup database's rows that the live one lacks; returns the rows inserted.
std::expected<std::int64_t, std::string> merge_state_database(const std::filesystem::path& live_db,
                                                              std::string_view backup_bytes);

// The lines of `backup_text` that `live_text` lacks, appended; none when nothing is new. A line
// naming a thread is kept only when the live file has no entry for that thread whose
// "updated_at" is as new or newer (Codex takes an id's last line, so an older one would bring
// back an old name).
struct LineMerge {
  std::string text;
  std::size_t added = 0;
};
LineMerge merge_session_index(std::string_view live_text, std::string_view backup_text);

// The backup's keys (and, one level deep, the keys of shared object values) that the live
// object lacks; none when either text is not a JSON object or nothing is new. Text nested deeper
// than kMaxJsonDepth is an error.
struct KeyMerge {
  std::string text;
  std::size_t added = 0;
};
std::expected<KeyMerge, std::string> merge_global_state(std::string_view live_text,
                                                        std::string_view backup_text);

}  // namespace velmora
