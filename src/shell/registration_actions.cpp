// Registration saves the settings and remembers the password before anything is checked, so
// the login form keeps them whatever happens next; then it creates the account and signs in.
#include "shell/registration_actions.h"

#include "account/registration.h"
#include "account/settings_store.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "core/keychain_items.h"
#include "core/payload.h"
#include "devtools/balance.h"
#include "util/url.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace velmora {

using nlohmann::json;

Task<ActionResult> register_action(App& app,
                                   AppState& state,
                                   std::string_view,
                                   const json& payload) {
  std::string base_url;
  std::string username;
  std::string password;
  {
    auto settings = co_await state.app_settings.lock();
    std::string submitted = read_payload_string(payload, "baseUrl", settings->baseUrl);
    // A user name or password in the address is neither stored nor sent anywhere.
    if (has_url_user_info(submitted))
      co_return std::unexpected(std::string(kBaseUrlUserInfo));
    settings->baseUrl = std::move(submitted);
    settings->username = read_payload_string(payload, "username", "");
    if (auto saved = save_settings(*settings, state.settings_path); !saved)
      co_return std::unexpected(std::move(saved.error()));
    password = read_payload_string(payload, "password", "");
    if (auto stored = write_keychain_item(app.keychain(), kSettingsPasswordItem, password); !stored)
      co_return std::unexpected(std::move(stored.error()));
    base_url = settings->baseUrl;
    username = settings->username;
  }
  {
    auto account = co_await state.account_state.lock();
    RegistrationForm form{.username = username,
                          .password = password,
                          .email = read_payload_string(payload, "email", ""),
                          .verification_code = read_payload_string(payload, "verificationCode", ""),
                          .aff_code = read_payload_string(payload, "affCode", "")};
    auto registered = co_await register_relay_account(*account, *state.http_client, app.keychain(),
                                                      std::move(base_url), std::move(form));
    if (!registered)
      co_return std::unexpected(std::move(registered.error()));
  }
  json message = json::object();
  message["type"] = "register-ok";
  message["username"] = std::move(username);
  message["password"] = std::move(password);
  emit_host_message(app, std::move(message));
  co_await emit_balance(app);
  emit_toast(app, "注册成功，已自动登录", ToastKind::info);
  emit_log(app, "注册成功并已登录。", "ok");
  spawn_post_login_refresh(app, "注册登录成功，但余额刷新失败");
  co_return ActionResult{};
}

Task<ActionResult> send_code_action(App& app,
                                    AppState& state,
                                    std::string_view,
                                    const json& payload) {
  Settings settings;
  {
    auto current = co_await state.app_settings.lock();
    settings = clone_settings(*current);
  }
  std::string base_url = read_payload_string(payload, "baseUrl", settings.baseUrl);
  std::string email = read_payload_string(payload, "email", "");
  {
    auto account = co_await state.account_state.lock();
    auto sent = co_await send_verification_code(*account, *state.http_client, app.keychain(),
                                                std::move(base_url), std::move(email));
    if (!sent)
      co_return std::unexpected(std::move(sent.error()));
  }
  emit_toast(app, "验证码已发送，请查收邮箱", ToastKind::info);
  emit_log(app, "验证码已发送。", "ok");
  co_return ActionResult{};
}

}  // namespace velmora
