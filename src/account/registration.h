// A new relay account: the e-mail verification code and the registration followed by the
// sign-in with the new account. Both exchanges go without session headers; the caller holds
// the lock of the account record.
#pragma once

#include "core/account_state.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class HttpClient;
class Keychain;

inline constexpr std::string_view kRegisterMissingCredentials = "请输入用户名和密码。";
inline constexpr std::string_view kRegisterPasswordLength = "密码长度需为 8-20 位。";
inline constexpr std::string_view kRegisterMissingEmailOrCode = "请填写邮箱和邮箱验证码。";
inline constexpr std::string_view kSendCodeMissingEmail = "请填写邮箱。";

struct RegistrationForm {
  std::string username;
  std::string password;
  std::string email;
  std::string verification_code;
  std::string aff_code;  // the inviter's code; optional
};

// The bytes in application/x-www-form-urlencoded form: ASCII letters and digits and "*-._"
// unchanged, a blank as "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// The number of Unicode characters of a UTF-8 text.
std::size_t count_characters(std::string_view utf8);

// The first failing check of the form, in the order the user sees them, or nothing.
[[nodiscard]] std::expected<void, std::string> check_registration_form(
    const RegistrationForm& form);

// {"aff_code"?, "email", "password", "username", "verification_code"}: "aff_code" only when
// the form has one.
nlohmann::json build_registration_body(const RegistrationForm& form);

// Checks the form, registers the account at `base_url` and signs in with it. A failed sign-in
// after an accepted registration is the sign-in's text: the account exists, the program stays
// signed out.
[[nodiscard]] Task<std::expected<void, std::string>> register_relay_account(AccountState& account,
                                                                            HttpClient& client,
                                                                            Keychain& keychain,
                                                                            std::string base_url,
                                                                            RegistrationForm form);

// Asks the relay service at `base_url` to mail a verification code to `email`.
[[nodiscard]] Task<std::expected<void, std::string>> send_verification_code(AccountState& account,
                                                                            HttpClient& client,
                                                                            Keychain& keychain,
                                                                            std::string base_url,
                                                                            std::string email);

}  // namespace velmora
