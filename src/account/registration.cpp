#include "account/registration.h"

#include "account/account.h"
#include "account/relay_client.h"
#include "util/hex.h"

#include <optional>
#include <utility>

namespace velmora {

using nlohmann::json;

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

std::size_t count_characters(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8)
    count += (c & 0xC0) != 0x80;  // every byte that is not a continuation byte starts one
  return count;
}

std::expected<void, std::string> check_registration_form(const RegistrationForm& form) {
  if (form.username.empty() || form.password.empty())
    return std::unexpected(std::string(kRegisterMissingCredentials));
  const std::size_t length = count_characters(form.password);
  if (length < 8 || length > 20)
    return std::unexpected(std::string(kRegisterPasswordLength));
  if (form.email.empty() || form.verification_code.empty())
    return std::unexpected(std::string(kRegisterMissingEmailOrCode));
  return {};
}

json build_registration_body(const RegistrationForm& form) {
  json body = json::object();
  body["username"] = form.username;
  body["password"] = form.password;
  body["email"] = form.email;
  body["verification_code"] = form.verification_code;
  if (!form.aff_code.empty())
    body["aff_code"] = form.aff_code;
  return body;
}

Task<std::expected<void, std::string>> register_relay_account(AccountState& account,
                                                              HttpClient& client,
                                                              Keychain& keychain,
                                                              std::string base_url,
                                                              RegistrationForm form) {
  if (auto checked = check_registration_form(form); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto registered =
      co_await send_relay_request(base_url, "/api/user/register", "POST",
                                  build_registration_body(form), false, account, client, keychain);
  if (!registered)
    co_return std::unexpected(std::move(registered.error()));
  co_return co_await login_relay_account(account, client, keychain, std::move(base_url),
                                         std::move(form.username), std::move(form.password));
}

Task<std::expected<void, std::string>> send_verification_code(AccountState& account,
                                                              HttpClient& client,
                                                              Keychain& keychain,
                                                              std::string base_url,
                                                              std::string email) {
  if (email.empty())
    co_return std::unexpected(std::string(kSendCodeMissingEmail));
  auto sent = co_await send_relay_request(std::move(base_url),
                                          "/api/verification?email=" + form_urlencode(email), "GET",
                                          std::nullopt, false, account, client, keychain);
  if (!sent)
    co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace velmora
