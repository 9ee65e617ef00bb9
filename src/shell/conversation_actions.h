// The dispatcher's conversation branches (backup, restore, sidebar repair) and its folder
// branches (Codex's data folder, its config.toml, the backup folder).
#pragma once

#include "core/action_result.h"
#include "platform/async.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class App;
struct AppState;

inline constexpr std::string_view kRestoreConfirmTitle = "恢复本地对话";
inline constexpr std::string_view kRestoreConfirmDescription =
    "将从最新的 Velmora 备份合并恢复缺失对话。继续前会自动创建安全备份。";

// Quits Codex, writes a backup archive of its conversations and reports it.
[[nodiscard]] Task<ActionResult> backup_conversations_action(App& app,
                                                             AppState& state,
                                                             std::string_view name,
                                                             const nlohmann::json& payload);
// Asks first; on OK quits Codex and merges the newest backup into its data folder.
[[nodiscard]] Task<ActionResult> restore_conversations_action(App& app,
                                                              AppState& state,
                                                              std::string_view name,
                                                              const nlohmann::json& payload);
// Quits Codex and clears the archive mark of every thread.
[[nodiscard]] Task<ActionResult> repair_conversation_sidebar_action(App& app,
                                                                    AppState& state,
                                                                    std::string_view name,
                                                                    const nlohmann::json& payload);
// Opens ~/.codex, creating it when missing.
[[nodiscard]] Task<ActionResult> open_codex_root_action(App& app,
                                                        AppState& state,
                                                        std::string_view name,
                                                        const nlohmann::json& payload);
// Opens ~/.codex/config.toml, creating the folder and an empty file when missing.
[[nodiscard]] Task<ActionResult> open_codex_config_action(App& app,
                                                          AppState& state,
                                                          std::string_view name,
                                                          const nlohmann::json& payload);
// Opens the backup folder, creating it when missing.
[[nodiscard]] Task<ActionResult> open_backup_folder_action(App& app,
                                                           AppState& state,
                                                           std::string_view name,
                                                           const nlohmann::json& payload);

// A routine's count member: a non-negative JSON integer, anything else (or none) 0.
std::uint64_t read_result_count(const nlohmann::json& result, std::string_view key);
// The file name of the result's "path": empty when missing, not text or not valid UTF-8.
std::string read_result_file_name(const nlohmann::json& result);

}  // namespace velmora
