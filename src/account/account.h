// The relay account: sign-in, balance refresh, sign-out, the stored session and its money
// texts. Every routine runs with the account record locked by its caller.
#pragma once

#include "core/account_state.h"
#include "core/records.h"
#include "platform/async.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class App;
class HttpClient;
class Keychain;

inline constexpr double kQuotaPerDollar = 500000.0;

inline constexpr std::string_view kMissingCredentials = "请输入用户名和密码。";
inline constexpr std::string_view kTwoFactorRequired = "该账号需要 2FA，请先在网页完成二次验证。";
inline constexpr std::string_view kLoginMissingUser =
    "登录响应缺少用户信息，请确认 New API 已完整更新后重试。";

// Writes the whole record in its stored form (serialize_account_session, core/records.h) to the
// keychain item "session-v2".
[[nodiscard]] std::expected<void, std::string> save_account_session(Keychain& keychain,
                                                                    const AccountState& account);

[[nodiscard]] Task<std::expected<void, std::string>> login_relay_account(AccountState& account,
                                                                         HttpClient& client,
                                                                         Keychain& keychain,
                                                                         std::string base_url,
                                                                         std::string username,
                                                                         std::string password);
// Forgets the session: the record returns to its defaults and "session-v2" is deleted.
void logout_relay_account(AccountState& account, Keychain& keychain);
[[nodiscard]] Task<std::expected<void, std::string>> refresh_balance(AccountState& account,
                                                                     HttpClient& client,
                                                                     Keychain& keychain);

void update_balance_texts(AccountState& account);
// "$" and the amount with 2 decimals from 100 up, else 4, trailing zeros removed.
std::string format_balance_text(double dollars);
// A JSON number, or a string holding a decimal floating-point number, as a double; 0 for
// anything else and for an absent value.
double read_json_f64(const nlohmann::json* value);

}  // namespace velmora
