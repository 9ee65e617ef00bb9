// The action table: every name the pages send and the branch that runs it, with the payload
// members the branch reads noted beside it. Names are compared byte for byte (letter case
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
};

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
  co_return co_await start_codex(app, state, payload, /*restart=*/false, /*skip_prepare=*/false);
}

Task<ActionResult> restart_codex_branch(App& app,
                                        AppState& state,
                                        std::string_view,
                                        const nlohmann::json& payload) {
  co_return co_await start_codex(app, state, payload, /*restart=*/true, /*skip_prepare=*/false);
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
    {"clear-logs", do_nothing},  // the page empties its own log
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
    {"select-route", select_route_action},
    {"set-official-mode", set_official_mode_action},  // "enabled" (a flag)
    {"start-codex", start_codex_branch},      // the whole payload (the start reads "debugPort")
    {"restart-codex", restart_codex_branch},  // the whole payload (the start reads "debugPort")
    {"stop-inject", stop_inject_branch},
    {"install-apple-silicon", install_codex_action},
    {"install-intel", install_codex_action},
    {"import-api", import_api_action},
    {"reset-api-profiles", import_api_action},
    {"import-ccswitch-profiles", import_ccswitch_action},
    // Conversations and folders.
    {"backup-conversations", backup_conversations_action},
    {"restore-conversations", restore_conversations_action},
    {"repair-conversation-sidebar", repair_conversation_sidebar_action},
    {"open-codex-root", open_codex_root_action},
    {"open-codex-config", open_codex_config_action},
    {"open-backup-folder", open_backup_folder_action},
    // Window "main".
    {"window-minimize", window_branch},
    {"window-maximize", window_branch},
    {"window-close", window_branch},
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
