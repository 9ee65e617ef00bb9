// The action table: every name the pages send, the payload members its branch reads, and the
// branch that runs it. Names are compared byte for byte (letter case counts, no trimming).
#include "shell/dispatcher.h"

#include "devtools/page_session.h"
#include "shell/account_actions.h"
#include "shell/conversation_actions.h"
#include "core/app.h"
#include "core/host_messages.h"
#include "shell/registration_actions.h"
#include "shell/route_import_actions.h"
#include "shell/topup_actions.h"
#include "core/payload.h"
#include "launcher/start_codex.h"
#include "shell/window_actions.h"

#include <array>
#include <span>
#include <string_view>

namespace velmora {

namespace {

// How a branch reads one payload member.
enum class Reading {
  kString,         // read_payload_string
  kCount,          // parse_json_i64: a JSON integer or a decimal text, anything else 0
  kFlag,           // read_payload_bool: a JSON boolean, anything else false
  kStrictInteger,  // a JSON integer only (the sign-in's "debugPort")
  kWholePayload,   // the payload is handed on unchanged (the start routine reads "debugPort")
};

struct MemberRead {
  std::string_view member;
  Reading reading;
};

using Branch = Task<ActionResult> (*)(App& app,
                                      AppState& state,
                                      std::string_view name,
                                      const nlohmann::json& payload);

struct ActionRow {
  std::string_view name;
  std::span<const MemberRead> reads;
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

constexpr std::array<MemberRead, 4> kLoginReads{{{"baseUrl", Reading::kString},
                                                 {"username", Reading::kString},
                                                 {"password", Reading::kString},
                                                 {"debugPort", Reading::kStrictInteger}}};
constexpr std::array<MemberRead, 2> kOpenSiteReads{
    {{"url", Reading::kString}, {"href", Reading::kString}}};
constexpr std::array<MemberRead, 6> kRegisterReads{{{"baseUrl", Reading::kString},
                                                    {"username", Reading::kString},
                                                    {"password", Reading::kString},
                                                    {"email", Reading::kString},
                                                    {"verificationCode", Reading::kString},
                                                    {"affCode", Reading::kString}}};
constexpr std::array<MemberRead, 2> kSendCodeReads{
    {{"baseUrl", Reading::kString}, {"email", Reading::kString}}};
constexpr std::array<MemberRead, 2> kTopupReads{
    {{"amount", Reading::kCount}, {"paymentMethod", Reading::kString}}};
constexpr std::array<MemberRead, 2> kSelectRouteReads{
    {{"profileId", Reading::kString}, {"", Reading::kWholePayload}}};
constexpr std::array<MemberRead, 1> kOfficialModeReads{{{"enabled", Reading::kFlag}}};
constexpr std::array<MemberRead, 1> kWholePayload{{{"", Reading::kWholePayload}}};
constexpr std::span<const MemberRead> kNone{};

constexpr std::array<ActionRow, 34> kActionTable{{
    {"", kNone, do_nothing},
    // Start-up, account and site.
    {"ui-ready", kNone, ui_ready_action},
    {"login", kLoginReads, login_action},
    {"logout", kNone, logout_action},
    {"refresh-balance", kNone, refresh_balance_action},
    {"open-site", kOpenSiteReads, open_site_action},
    {"check-update", kNone, check_update_action},
    {"download-update", kNone, download_update_action},
    {"clear-logs", kNone, do_nothing},  // the page empties its own log
    // Registration and the verification code.
    {"register", kRegisterReads, register_action},
    {"send-code", kSendCodeReads, send_code_action},
    // Top-up and the payment window.
    {"open-topup", kNone, open_topup_action},
    {"calculate-topup", kTopupReads, calculate_topup_action},
    {"create-topup-payment", kTopupReads, create_topup_payment_action},
    // Launcher and routes.
    {"select-route", kSelectRouteReads, select_route_action},
    {"set-official-mode", kOfficialModeReads, set_official_mode_action},
    {"start-codex", kWholePayload, start_codex_branch},
    {"restart-codex", kWholePayload, restart_codex_branch},
    {"stop-inject", kNone, stop_inject_branch},
    {"install-apple-silicon", kNone, install_codex_action},
    {"install-intel", kNone, install_codex_action},
    {"import-api", kNone, import_api_action},
    {"reset-api-profiles", kNone, import_api_action},
    {"import-ccswitch-profiles", kNone, import_ccswitch_action},
    // Conversations and folders.
    {"backup-conversations", kNone, backup_conversations_action},
    {"restore-conversations", kNone, restore_conversations_action},
    {"repair-conversation-sidebar", kNone, repair_conversation_sidebar_action},
    {"open-codex-root", kNone, open_codex_root_action},
    {"open-codex-config", kNone, open_codex_config_action},
    {"open-backup-folder", kNone, open_backup_folder_action},
    // Window "main".
    {"window-minimize", kNone, window_branch},
    {"window-maximize", kNone, window_branch},
    {"window-close", kNone, window_branch},
    {"drag-window", kNone, window_branch},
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
