// The one command of the pages, handle_action, with its busy rules.
#pragma once

#include "core/action_result.h"
#include "platform/async.h"
#include "platform/shell.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

namespace velmora {

class App;
struct AppState;

// The "action" member when the payload is an object and that member is a string, else "".
std::string read_action_name(const nlohmann::json& payload);

// The busy class of the name's row in the action table (shell/dispatcher.h).
bool is_launcher_action(std::string_view name);
bool is_conversation_action(std::string_view name);
bool runs_during_conversation_work(std::string_view name);

// The failure of the start that follows a switch that was made ("令牌已切换，但启动 Codex
// 失败：…"): the text names the step that failed, so the status line shows it as it is rather
// than after the action's failure words (a failure of the kind `ActionFailureKind::whole_status`).
inline constexpr std::string_view kStartAfterSwitchFailed = "，但启动 Codex 失败：";
std::string start_after_switch_failure(std::string_view done, std::string_view reason);

// The shell's invoke handler: takes "handle_action" and nothing else.
bool invoke_handle_action(App& app, Invocation&& invocation);

// Runs handle_action as a task of its own; `reply` gets the command's result.
void spawn_handle_action(App& app,
                         nlohmann::json payload,
                         std::function<void(std::expected<void, std::string>)> reply);

[[nodiscard]] Task<std::expected<void, std::string>> handle_action(App& app,
                                                                   AppState& state,
                                                                   nlohmann::json payload);

// The frame every action runs in, whoever asks for it (the page's command, the tray menu): a
// launcher action first takes the launcher-busy flag (when it is taken, the toast
// "正在处理，请稍候。" is all that happens) and tells the page it is busy. Then `body` runs; an
// exception becomes its error. A failure of a launcher action goes to the status line, an
// ended session refreshes the page's balance, the flag is released and the page told, and
// the failure is toasted and logged; the result is the failure's text as the user reads it.
using ActionBody = std::function<Task<ActionResult>()>;
[[nodiscard]] Task<std::expected<void, std::string>> run_action_frame(App& app,
                                                                      AppState& state,
                                                                      std::string name,
                                                                      ActionBody body);

}  // namespace velmora
