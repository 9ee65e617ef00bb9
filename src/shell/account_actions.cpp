// The page's start signal and the account and web-site actions. Each branch takes the state's
// locks one at a time and releases each before it sends anything that may lock again.
#include "shell/account_actions.h"

#include "account/account.h"
#include "account/settings_store.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "core/keychain_items.h"
#include "core/payload.h"
#include "core/settings.h"
#include "devtools/balance.h"
#include "platform/http_client.h"
#include "platform/platform_texts.h"
#include "shell/app_config.h"
#include "shell/release_check.h"
#include "util/json_value.h"
#include "util/unicode_text.h"
#include "util/url.h"
#include "util/user_message.h"
#include "vault/routes.h"
#include "vault/vault.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace velmora {

namespace {

using nlohmann::json;

// The remembered password; empty when missing, unreadable or not UTF-8.
std::string read_remembered_password(Keychain& keychain) {
  auto bytes = read_keychain_item(keychain, kSettingsPasswordItem);
  if (!bytes)
    return {};
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text))
    return {};
  return text;
}

constexpr std::string_view kKeychainWaiting =
    "正在等待系统钥匙串解锁：请在系统弹出的解锁窗口中输入密码（它可能在其他窗口后面）。";

json make_assets_message() {
  return json{{"type", "assets"}, {"appLogo", "app-logo.png"}, {"supportQr", "support-qr.png"}};
}

json make_settings_message(const Settings& settings, std::string password) {
  json message = json::object();
  message["type"] = "settings";
  message["baseUrl"] = settings.baseUrl;
  message["username"] = settings.username;
  message["password"] = std::move(password);
  message["debugPort"] = settings.debugPort;
  message["appVersion"] = kAppVersionText;
  message["appName"] =
      AppConfiguration{}.product_name + " " + std::string(platform_texts::kSystemName);
  json texts = json::object();
  for (const auto& entry : platform_texts::kPageTexts)
    texts[std::string(entry.key)] = entry.text;
  message["platformTexts"] = std::move(texts);
  return message;
}

}  // namespace

Task<ActionResult> ui_ready_action(App& app, AppState& state, std::string_view, const json&) {
  // The keychain's records are still being read: a locked keyring waits for its unlock prompt,
  // which may be behind other windows. The page says so until they are in.
  const bool waited = state.keychain_loading.load();
  if (waited) {
    emit_host_message(app, make_assets_message());
    // The page's texts for this system and the settings need no secret: the remembered
    // password follows once the keyring answers.
    Settings known;
    {
      auto current = co_await state.app_settings.lock();
      known = clone_settings(*current);
    }
    emit_host_message(app, make_settings_message(known, ""));
    emit_status(app, "正在等待系统钥匙串…");
    emit_host_message(
        app,
        json{{"type", "keychain"}, {"waiting", true}, {"message", std::string(kKeychainWaiting)}});
  }
  std::optional<std::string> upkeep_failure;
  {
    auto vault = co_await state.vault_state.lock();
    if (auto upkeep = migrate_vault(app.keychain(), *vault, state.codex_home); !upkeep)
      upkeep_failure = std::move(upkeep.error());
  }
  // The upkeep fails only when the vault cannot be stored, that is when the keychain is
  // missing or locked. The page still gets everything that needs no secret (its settings,
  // the version, the routes in memory); the error, which names the cause, is told once.
  if (upkeep_failure) {
    std::string text = format_user_message(std::move(*upkeep_failure));
    emit_toast(app, text, ToastKind::error);
    emit_log(app, "操作失败：" + text, "error");
    // The toast goes after a moment; the account card keeps saying it while the keyring
    // cannot be used.
    emit_host_message(app, json{{"type", "keychain"}, {"available", false}, {"message", text}});
  } else if (waited) {
    emit_host_message(app, json{{"type", "keychain"}, {"available", true}});
  }
  emit_host_message(app, make_assets_message());

  Settings settings;
  {
    auto current = co_await state.app_settings.lock();
    settings = clone_settings(*current);
  }
  emit_host_message(app, make_settings_message(settings, read_remembered_password(app.keychain())));

  // A balance refresh may be running (a slow relay holds it for seconds): the page gets the
  // stored account at once, marked as being read, and the refresh's result when it lands.
  emit_known_balance(app);
  emit_status(app, platform_texts::kReadyStatus);
  AppReporter reporter(app);
  co_await emit_routes(state, app.keychain(), reporter);
  emit_log(app, std::string(platform_texts::kReadyLog), "ok");

  bool logged_in = false;
  {
    auto account = co_await state.account_state.lock();
    logged_in = account->loggedIn;
  }
  if (logged_in)
    spawn_balance_refresh(app);
  spawn_update_check(app);
  co_return ActionResult{};
}

Task<ActionResult> login_action(App& app, AppState& state, std::string_view, const json& payload) {
  std::string password = read_payload_string(payload, "password", "");
  std::string base_url;
  std::string username;
  {
    auto settings = co_await state.app_settings.lock();
    std::string submitted = read_payload_string(payload, "baseUrl", settings->baseUrl);
    // A user name or password in the address is neither stored nor sent anywhere.
    if (has_url_user_info(submitted))
      co_return std::unexpected(std::string(kBaseUrlUserInfo));
    settings->baseUrl = std::move(submitted);
    settings->username = read_payload_string(payload, "username", "");
    settings->debugPort = read_payload_debug_port(payload, settings->debugPort);
    if (auto saved = save_settings(*settings, state.settings_path); !saved)
      co_return std::unexpected(std::move(saved.error()));
    if (!password.empty()) {
      if (auto stored = write_keychain_item(app.keychain(), kSettingsPasswordItem, password);
          !stored)
        co_return std::unexpected(std::move(stored.error()));
    } else {
      delete_keychain_item(app.keychain(), kSettingsPasswordItem);
    }
    emit_log(app, "正在登录。", "info");
    base_url = settings->baseUrl;
    username = settings->username;
  }
  {
    auto account = co_await state.account_state.lock();
    auto signed_in =
        co_await login_relay_account(*account, *state.http_client, app.keychain(),
                                     std::move(base_url), std::move(username), std::move(password));
    if (!signed_in)
      co_return std::unexpected(std::move(signed_in.error()));
    emit_toast(app, "登录成功", ToastKind::info);
    emit_log(app, "登录成功。", "ok");
  }
  co_await emit_balance(app);
  spawn_post_login_refresh(app, "登录成功，但余额刷新失败");
  co_return ActionResult{};
}

Task<ActionResult> logout_action(App& app, AppState& state, std::string_view, const json&) {
  {
    auto account = co_await state.account_state.lock();
    logout_relay_account(*account, app.keychain());
  }
  co_await emit_balance(app);
  emit_log(app, "已退出登录。", "info");
  co_return ActionResult{};
}

Task<ActionResult> refresh_balance_action(App& app,
                                          AppState& state,
                                          std::string_view,
                                          const json&) {
  std::string balance_text;
  {
    auto account = co_await state.account_state.lock();
    auto refreshed = co_await refresh_balance(*account, *state.http_client, app.keychain());
    if (!refreshed)
      co_return std::unexpected(std::move(refreshed.error()));
    balance_text = account->balanceText;
  }
  co_await emit_balance(app);
  emit_log(app, "余额已刷新：" + balance_text, "ok");
  co_return ActionResult{};
}

Task<ActionResult> open_site_action(App& app,
                                    AppState& state,
                                    std::string_view,
                                    const json& payload) {
  std::string base_url;
  {
    auto settings = co_await state.app_settings.lock();
    base_url = settings->baseUrl;
  }
  std::string address =
      read_payload_string(payload, "url", read_payload_string(payload, "href", base_url));
  co_return co_await open_url_in_browser(app.runtime(), std::move(address));
}

Task<ActionResult> check_update_action(App& app, AppState& state, std::string_view, const json&) {
  co_await check_for_update(app, state, /*manual=*/true);
  co_return ActionResult{};
}

Task<ActionResult> download_update_action(App& app,
                                          AppState& state,
                                          std::string_view,
                                          const json&) {
  bool known = false;
  {
    auto latest = co_await state.latest_version.lock();
    known = latest->has_value();
  }
  if (!known)
    co_return ActionResult{};
  auto address = build_site_download_url();
  if (!address)
    co_return std::unexpected(std::move(address.error()));
  auto opened = co_await open_url_in_browser(app.runtime(), std::move(*address));
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  emit_toast(app, "已打开 Velmora 官网下载页面", ToastKind::info);
  co_return ActionResult{};
}

}  // namespace velmora
