// The action table: every name the pages send, the branch that runs it, how it stands to the
// busy flags and, for a launcher action, what the status line says when it fails; the payload
// members the branch reads are noted beside it. Names are compared byte for byte (letter case
// counts, no trimming).
#include "shell/dispatcher.h"

#include "core/app.h"
#include "core/host_messages.h"
#include "core/payload.h"
#include "devtools/page_session.h"
#include "launcher/start_codex.h"
#include "shell/account_actions.h"
#include "shell/conversation_actions.h"
#include "shell/registration_actions.h"
#include "shell/route_import_actions.h"
#include "shell/topup_actions.h"
#include "shell/window_actions.h"

#include <array>
#include <string_view>

namespace velmora {

namespace {

using Branch = Task<ActionResult> (*)(App& app,
                                      AppState& state,
                                      std::string_view name,
                                      const nlohmann::json& payload);

struct ActionRow {
  std::string_view name;
  // Null while the branch is not available in this build: the name is then answered like an
  // unknown one.
  Branch branch;
  ActionBusy busy = ActionBusy::none;
  // The status line's words before the reason when a launcher action fails.
  std::string_view failure_status = {};
};

constexpr auto kLauncher = ActionBusy::launcher;
constexpr auto kConversation = ActionBusy::conversation;
constexpr auto kDuringConversation = ActionBusy::during_conversation_work;

// --- Branches -------------------------------------------------------------------------------

Task<ActionResult> do_nothing(App&, AppState&, std::string_view, const nlohmann::json&) {
  co_return ActionResult{};
}

Task<ActionResult> window_branch(App& app,
                                 AppState&,
                                 std::string_view name,
                                 const nlohmann::json&) {
  co_return run_window_action(app, name);
}

Task<ActionResult> start_codex_branch(App& app,
                                      AppState& state,
                                      std::string_view,
                                      const nlohmann::json& payload) {
  co_return co_await start_codex(app, state, payload, {});
}

Task<ActionResult> restart_codex_branch(App& app,
                                        AppState& state,
                                        std::string_view,
                                        const nlohmann::json& payload) {
  co_return co_await start_codex(app, state, payload, {.restart = true});
}

// Ends the page enhancement; Codex keeps running. Reported also when no session was live.
Task<ActionResult> stop_inject_branch(App& app,
                                      AppState& state,
                                      std::string_view,
                                      const nlohmann::json&) {
  co_await disconnect_page_session(app, state);
  emit_status(app, "页面增强已停止");
  emit_log(app, "已停止 Codex 页面增强功能。", "info");
  co_return ActionResult{};
}

// --- The table ------------------------------------------------------------------------------

constexpr std::array<ActionRow, 34> kActionTable{{
    {"", do_nothing},
    // Start-up, account and site.
    {"ui-ready", ui_ready_action},
    // "login" reads "baseUrl", "username", "password", and "debugPort" as a JSON integer only.
    {"login", login_action},
    {"logout", logout_action},
    {"refresh-balance", refresh_balance_action},
    {"open-site", open_site_action},  // "url", "href"
    {"check-update", check_update_action},
    {"download-update", download_update_action},
    {"clear-logs", do_nothing, kDuringConversation},  // the page empties its own log
    // Registration and the verification code.
    // "register" reads "baseUrl", "username", "password", "email", "verificationCode", "affCode".
    {"register", register_action},
    {"send-code", send_code_action},  // "baseUrl", "email"
    // Top-up and the payment window.
    {"open-topup", open_topup_action},
    {"calculate-topup", calculate_topup_action},            // "amount" (a count), "paymentMethod"
    {"create-topup-payment", create_topup_payment_action},  // "amount" (a count), "paymentMethod"
    // Launcher and routes.
    // "select-route" reads "profileId" and hands the whole payload on to the start.
    {"select-route", select_route_action, kLauncher, "切换令牌失败"},
    // "set-official-mode" reads "enabled" (a flag).
    {"set-official-mode", set_official_mode_action, kLauncher, "切换渠道失败"},
    // The two starts hand the whole payload on (the start reads "debugPort").
    {"start-codex", start_codex_branch, kLauncher, "启动 Codex 失败"},
    {"restart-codex", restart_codex_branch, kLauncher, "重启 Codex 失败"},
    {"stop-inject", stop_inject_branch, kLauncher, "停止页面增强失败"},
    {"install-apple-silicon", install_codex_action},
    {"install-intel", install_codex_action},
    {"import-api", import_api_action, kLauncher, "导入 API 失败"},
    {"reset-api-profiles", import_api_action, kLauncher, "重建 API 失败"},
    {"import-ccswitch-profiles", import_ccswitch_action, kLauncher, "导入第三方 API 失败"},
    // Conversations and folders.
    {"backup-conversations", backup_conversations_action, kConversation},
    {"restore-conversations", restore_conversations_action, kConversation},
    {"repair-conversation-sidebar", repair_conversation_sidebar_action, kConversation},
    {"open-codex-root", open_codex_root_action},
    {"open-codex-config", open_codex_config_action},
    {"open-backup-folder", open_backup_folder_action},
    // Window "main".
    {"window-minimize", window_branch, kDuringConversation},
    {"window-maximize", window_branch, kDuringConversation},
    {"window-close", window_branch, kDuringConversation},
    {"drag-window", window_branch},
}};

const ActionRow* find_action(std::string_view name) {
  for (const auto& row : kActionTable) {
    if (row.name == name)
      return &row;
  }
  return nullptr;
}

}  // namespace

ActionTraits find_action_traits(std::string_view name) {
  const ActionRow* row = find_action(name);
  if (!row)
    return ActionTraits{.name = name, .busy = ActionBusy::none, .failure_status = {}};
  return ActionTraits{.name = row->name, .busy = row->busy, .failure_status = row->failure_status};
}

std::vector<ActionTraits> action_table_traits() {
  std::vector<ActionTraits> traits;
  traits.reserve(kActionTable.size());
  for (const auto& row : kActionTable)
    traits.push_back({.name = row.name, .busy = row.busy, .failure_status = row.failure_status});
  return traits;
}

Task<ActionResult> dispatch_action(App& app,
                                   AppState& state,
                                   std::string name,
                                   const nlohmann::json& payload) {
  const ActionRow* row = find_action(name);
  if (row && row->branch)
    co_return co_await row->branch(app, state, name, payload);
  // Any other name: one error log line, and the action succeeds.
  emit_log(app, "暂不支持的操作：" + name, "error");
  co_return ActionResult{};
}

}  // namespace velmora
