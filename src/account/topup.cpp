#include "account/topup.h"

#include "platform/host_address.h"
#include "util/json_value.h"
#include "util/url.h"

#include <optional>
#include <utility>

namespace velmora {

using nlohmann::json;

Task<RelayResult> fetch_topup_info(AccountState& account, HttpClient& client, Keychain& keychain) {
  co_return co_await send_authed_request("/api/user/topup/info", "GET", std::nullopt, account,
                                         client, keychain);
}

Task<std::expected<std::string, std::string>> calculate_topup_amount(AccountState& account,
                                                                     HttpClient& client,
                                                                     Keychain& keychain,
                                                                     std::int64_t amount) {
  if (amount < 1)
    co_return std::unexpected(std::string(kTopupAmountInvalid));
  json body = json::object();
  body["amount"] = amount;
  auto reply = co_await send_relay_request(account.baseUrl, "/api/user/amount", "POST",
                                           std::move(body), true, account, client, keychain);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  const json* data = reply->is_object() ? json_member(*reply, "data") : nullptr;
  if (!data || data->is_null() ||
      (data->is_string() && data->get_ref<const std::string&>().empty()))
    co_return std::unexpected(std::string(kTopupAmountMissing));
  co_return render_json_value_text(data);
}

Task<std::expected<PaymentOrder, std::string>> create_topup_order(AccountState& account,
                                                                  HttpClient& client,
                                                                  Keychain& keychain,
                                                                  std::int64_t amount,
                                                                  std::string payment_method) {
  if (amount < 1 || payment_method.empty())
    co_return std::unexpected(std::string(kTopupOrderIncomplete));
  json body = json::object();
  body["amount"] = amount;
  body["payment_method"] = std::move(payment_method);
  auto reply = co_await send_relay_request(account.baseUrl, "/api/user/pay", "POST",
                                           std::move(body), true, account, client, keychain);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  PaymentOrder order;
  const json* url = reply->is_object() ? json_member(*reply, "url") : nullptr;
  if (url && url->is_string())
    order.url = url->get<std::string>();
  const json* fields = reply->is_object() ? json_member(*reply, "data") : nullptr;
  if (order.url.empty() || !fields || !fields->is_object())
    co_return std::unexpected(std::string(kTopupOrderFailed));
  order.fields = convert_json_value(*fields);
  co_return order;
}

std::expected<void, std::string> validate_payment_url(std::string_view url) {
  const auto refused = std::unexpected(std::string(kPaymentUrlInvalid));
  auto parsed = parse_url(url);
  if (!parsed)
    return refused;
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return refused;
  if (!parsed->username.empty() || !parsed->password.empty())
    return refused;
  // The host is in its canonical form: lower case, IPv4 shorthands such as 127.1 and 0x7f.1
  // written out, IPv6 in brackets in its shortest form. It is judged by the addresses it
  // reaches, a name resolved.
  if (host_is_this_machine(parsed->host))
    return refused;
  return {};
}

std::string serialize_payment_order(const PaymentOrder& order) {
  // nlohmann::json keeps object members sorted by name, at every level.
  json text = json::object();
  text["fields"] = order.fields;
  text["url"] = order.url;
  return compact_json(text);
}

}  // namespace velmora
