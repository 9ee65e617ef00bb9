#include "account/account.h"
#include "util/unicode_text.h"

#include "account/relay_client.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "core/keychain_items.h"
#include "platform/http_client.h"
#include "util/decimal_text.h"
#include "util/json_value.h"
#include "util/url.h"
#include "util/user_message.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

namespace velmora {

namespace {

using nlohmann::json;

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

// --- Stored form -------------------------------------------------------------------------------

std::expected<void, std::string> save_account_session(Keychain& keychain,
                                                      const AccountState& account) {
  return write_keychain_item(keychain, kSessionItem, serialize_account_session(account));
}

// --- Money
// ----------------------------------------------------------------------------------------

std::string format_balance_text(double dollars) {
  if (!std::isfinite(dollars))
    dollars = 0;
  char buffer[400];
  int precision = dollars >= 100 ? 2 : 4;
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, dollars, std::chars_format::fixed, precision);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0");
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0')
      text.pop_back();
    if (text.back() == '.')
      text.pop_back();
  }
  return "$" + text;
}

void update_balance_texts(AccountState& account) {
  account.balanceText = format_balance_text(account.quota / kQuotaPerDollar);
  account.usedText = format_balance_text(account.usedQuota / kQuotaPerDollar);
}

double read_json_f64(const json* value) {
  if (!value)
    return 0;
  if (value->is_number())
    return value->get<double>();
  if (value->is_string()) {
    return parse_decimal_float(value->get_ref<const std::string&>()).value_or(0);
  }
  return 0;
}

// --- Sign-in, balance, sign-out ------------------------------------------------------------------

Task<std::expected<void, std::string>> login_relay_account(AccountState& account,
                                                           HttpClient& client,
                                                           Keychain& keychain,
                                                           std::string base_url,
                                                           std::string username,
                                                           std::string password) {
  std::string name(trim_white_space(username));
  if (name.empty() || password.empty())
    co_return std::unexpected(std::string(kMissingCredentials));
  auto base = normalize_base_url(base_url);
  if (!base)
    co_return std::unexpected(base.error());

  json body = json::object();
  body["password"] = password;
  body["username"] = name;
  auto reply = co_await send_relay_request(*base, "/api/user/login", "POST", std::move(body), false,
                                           account, client, keychain);
  if (!reply)
    co_return std::unexpected(reply.error());

  static const json kEmptyObject = json::object();
  const json* data_member = json_member(*reply, "data");
  const json& data = data_member ? *data_member : kEmptyObject;
  if (const json* flag = json_member(data, "require_2fa");
      flag && flag->is_boolean() && flag->get<bool>()) {
    co_return std::unexpected(std::string(kTwoFactorRequired));
  }
  const json* user = json_member(data, "user");
  if (user && !user->is_object())
    user = nullptr;

  std::string user_id =
      render_json_value_text(first_json_member(data, {"id", "user_id", "userId"}));
  if (user_id.empty() && user) {
    user_id = render_json_value_text(first_json_member(*user, {"id", "user_id", "userId"}));
  }
  if (user_id.empty())
    co_return std::unexpected(std::string(kLoginMissingUser));

  const json* display = nullptr;
  if (user)
    display = first_json_member(*user, {"display_name", "displayName"});
  if (!display)
    display = first_json_member(data, {"display_name", "displayName"});

  account.loggedIn = true;
  account.baseUrl = *base;
  account.username = name;
  account.displayName = display && display->is_string() ? display->get<std::string>() : name;
  account.userId = std::move(user_id);
  account.accessToken =
      render_json_value_text(first_json_member(data, {"access_token", "accessToken"}));
  account.accessExpiresAt = to_whole_seconds(
      read_json_f64(first_json_member(data, {"access_expires_at", "accessExpiresAt"})));
  account.authSessionId.clear();
  if (const json* session = json_member(data, "session"); session && session->is_object()) {
    account.authSessionId = render_json_value_text(first_json_member(*session, {"sid", "id"}));
  }
  co_return save_account_session(keychain, account);
}

void logout_relay_account(AccountState& account, Keychain& keychain) {
  account = make_default_account_state();
  delete_keychain_item(keychain, kSessionItem);
}

Task<std::expected<void, std::string>> refresh_balance(AccountState& account,
                                                       HttpClient& client,
                                                       Keychain& keychain) {
  using namespace std::chrono;
  auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto result = co_await send_authed_request("/api/user/self?velmora_ts=" + std::to_string(millis),
                                             "GET", std::nullopt, account, client, keychain);
  if (!result)
    co_return std::unexpected(result.error());

  const json& data = *result;
  const json* candidate = nullptr;
  if (data.is_object()) {
    account.quota = read_json_f64(json_member(data, "quota"));
    account.usedQuota = read_json_f64(first_json_member(data, {"used_quota", "usedQuota"}));
    if (const json* name = json_member(data, "username"); name && name->is_string()) {
      account.username = name->get<std::string>();
    }
    if (const json* display = first_json_member(data, {"display_name", "displayName"});
        display && display->is_string()) {
      account.displayName = display->get<std::string>();
    }
    candidate = first_json_member(data, {"id", "user_id"});
  } else {
    account.quota = 0;
    account.usedQuota = 0;
  }
  if (std::string id = render_json_value_text(candidate); !id.empty())
    account.userId = std::move(id);
  account.refreshedAt = local_time_text();
  update_balance_texts(account);
  co_return save_account_session(keychain, account);
}

}  // namespace velmora
