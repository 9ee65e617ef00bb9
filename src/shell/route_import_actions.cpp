#include "shell/route_import_actions.h"

#include "account/token_import.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "core/payload.h"
#include "devtools/page_enhancement.h"
#include "launcher/codex_process.h"
#include "launcher/installer_download.h"
#include "launcher/start_codex.h"
#include "shell/command.h"
#include "vault/ccswitch_import.h"
#include "vault/routes.h"

#include <string>

namespace velmora {

namespace {

// The start after a switch that was made: its failure says that the switch stands and only
// the start failed. An attach that failed has put Codex's state in the status line already.
Task<ActionResult> start_after_switch(App& app,
                                      AppState& state,
                                      const nlohmann::json& payload,
                                      std::string_view done) {
  auto started = co_await start_codex(app, state, payload, {.restart = true, .skip_prepare = true});
  if (started || started.error().kind == ActionFailureKind::status_said)
    co_return started;
  co_return std::unexpected(ActionError(start_after_switch_failure(done, started.error().text),
                                        ActionFailureKind::whole_status));
}

void report_not_applied(App& app, std::string_view what, const std::string& reason) {
  emit_toast(app, std::string(what) + reason, ToastKind::error);
  emit_log(app, std::string(what) + reason, "error");
}

}  // namespace

Task<ActionResult> select_route_action(App& app,
                                       AppState& state,
                                       std::string_view,
                                       const nlohmann::json& payload) {
  std::string id = read_payload_string(payload, "profileId", "");
  if (id.empty())
    co_return std::unexpected(std::string("未指定令牌。"));
  std::string not_applied;
  {
    auto vault = co_await state.vault_state.lock();
    if (!find_profile_by_id(vault->profiles, id))
      co_return std::unexpected(std::string(kRouteNotFound));
    if (is_route_current(*vault, id))
      co_return ActionResult{};
    not_applied =
        route_not_applied_reason(state.codex_home, find_profile_by_id(vault->profiles, id));
  }
  // A route that config.toml's top-level profile stands against is not written: the current
  // route and Codex stay as they are.
  if (!not_applied.empty()) {
    report_not_applied(app, "线路未切换：", not_applied);
    co_return ActionResult{};
  }
  emit_status(app, "正在切换令牌…");
  auto quit = co_await quit_running_codex(app, state);
  if (!quit)
    co_return std::unexpected(quit.error());
  CodexWriteNotes notes;
  {
    auto vault = co_await state.vault_state.lock();
    auto selected =
        select_route(app.keychain(), *vault, state.codex_home, state.config_dir, id, &notes);
    if (!selected)
      co_return std::unexpected(selected.error());
  }
  if (!notes.warning.empty())
    emit_log(app, notes.warning, "error");
  if (!notes.not_applied.empty()) {
    // config.toml changed while Codex was quitting: nothing was switched, Codex comes back.
    report_not_applied(app, "线路未切换：", notes.not_applied);
  } else {
    AppReporter reporter(app);
    co_await emit_routes(state, app.keychain(), reporter);
    emit_toast(app, "令牌已切换，正在重新打开 Codex", ToastKind::info);
    co_return co_await start_after_switch(app, state, payload, "令牌已切换");
  }
  co_return co_await start_codex(app, state, payload, {.restart = true, .skip_prepare = true});
}

Task<ActionResult> set_official_mode_action(App& app,
                                            AppState& state,
                                            std::string_view,
                                            const nlohmann::json& payload) {
  bool official = read_payload_bool(payload, "enabled");
  std::string not_applied;
  {
    auto vault = co_await state.vault_state.lock();
    auto available = check_api_profile_available(*vault, official);
    if (!available)
      co_return std::unexpected(available.error());
    if (vault->officialMode == official)
      co_return ActionResult{};
    const Profile* target = nullptr;
    if (!official) {
      target = find_profile_by_id(vault->profiles, vault->lastApiProfileId);
      if (!target && !vault->profiles.empty())
        target = &vault->profiles.front();
    }
    not_applied = route_not_applied_reason(state.codex_home, target);
  }
  if (!not_applied.empty()) {
    report_not_applied(app, official ? "未切换到官方渠道：" : "未恢复 API：", not_applied);
    co_return ActionResult{};
  }
  emit_status(app, official ? "正在切换官方渠道…" : "正在恢复 API…");
  auto quit = co_await quit_running_codex(app, state);
  if (!quit)
    co_return std::unexpected(quit.error());
  CodexWriteNotes notes;
  {
    auto vault = co_await state.vault_state.lock();
    auto switched = set_official_mode(app.keychain(), *vault, state.codex_home, state.config_dir,
                                      official, &notes);
    if (!switched)
      co_return std::unexpected(switched.error());
  }
  if (!notes.warning.empty())
    emit_log(app, notes.warning, "error");
  if (!notes.not_applied.empty()) {
    report_not_applied(app, official ? "未切换到官方渠道：" : "未恢复 API：", notes.not_applied);
  } else {
    AppReporter reporter(app);
    co_await emit_routes(state, app.keychain(), reporter);
    emit_toast(app, official ? "已打开官方账号登录" : "已恢复最近使用的 API", ToastKind::info);
  }
  const nlohmann::json empty = nlohmann::json::object();
  if (notes.not_applied.empty())
    co_return co_await start_after_switch(app, state, empty,
                                          official ? "已切换到官方渠道" : "已恢复 API");
  co_return co_await start_codex(app, state, empty, {.restart = true, .skip_prepare = true});
}

Task<ActionResult> install_codex_action(App& app,
                                        AppState&,
                                        std::string_view name,
                                        const nlohmann::json&) {
  for (const auto& edition : kCodexInstallerEditions) {
    if (edition.action == name) {
      co_return co_await download_codex_installer(app, codex_installer_url(edition.path),
                                                  std::string(edition.label),
                                                  std::string(edition.file_name));
    }
  }
  co_return ActionResult{};
}

Task<ActionResult> import_api_action(App& app,
                                     AppState& state,
                                     std::string_view name,
                                     const nlohmann::json&) {
  AppReporter reporter(app);
  co_return co_await import_account_tokens(state, app.keychain(), reporter,
                                           /*rebuild=*/name == "reset-api-profiles");
}

Task<ActionResult> import_ccswitch_action(App& app,
                                          AppState& state,
                                          std::string_view,
                                          const nlohmann::json&) {
  CcSwitchImportCounts counts;
  {
    auto vault = co_await state.vault_state.lock();
    auto imported = import_ccswitch_profiles(app.keychain(), *vault);
    if (!imported)
      co_return std::unexpected(imported.error());
    counts = *imported;
  }
  AppReporter reporter(app);
  co_await emit_routes(state, app.keychain(), reporter);
  std::string text = "第三方 API 导入完成：导入 " + std::to_string(counts.imported) + " 条，跳过 " +
                     std::to_string(counts.skipped) + " 条。";
  emit_toast(app, text, ToastKind::info);
  emit_log(app, text, "ok");
  co_return ActionResult{};
}

}  // namespace velmora
