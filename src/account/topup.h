// Top-up with the signed-in session: the service's options, the payable sum of an amount and
// the payment order, with the check of the payment provider's address. The caller holds the
// lock of the account record for each exchange.
#pragma once

#include "account/relay_client.h"
#include "core/account_state.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class HttpClient;
class Keychain;

inline constexpr std::string_view kTopupAmountInvalid = "请输入有效的充值金额。";
inline constexpr std::string_view kTopupAmountMissing = "未能计算待支付金额。";
inline constexpr std::string_view kTopupOrderIncomplete = "请输入充值金额并选择付款方式。";
inline constexpr std::string_view kTopupOrderFailed = "付款页面创建失败，请稍后重试。";
inline constexpr std::string_view kPaymentUrlInvalid = "付款页面地址无效。";

// What the service answers for a payment: the provider's form handler and the form fields.
struct PaymentOrder {
  nlohmann::json fields = nlohmann::json::object();
  std::string url;
};

// The service's top-up options: the reply's "data", or the whole reply without one.
[[nodiscard]] Task<RelayResult> fetch_topup_info(AccountState& account,
                                                 HttpClient& client,
                                                 Keychain& keychain);

// The payable sum of `amount` as text. An amount below 1 is refused without a request.
[[nodiscard]] Task<std::expected<std::string, std::string>> calculate_topup_amount(
    AccountState& account,
    HttpClient& client,
    Keychain& keychain,
    std::int64_t amount);

// A payment order of `amount` with the method (already trimmed). An amount below 1 or an
// empty method is refused without a request.
[[nodiscard]] Task<std::expected<PaymentOrder, std::string>> create_topup_order(
    AccountState& account,
    HttpClient& client,
    Keychain& keychain,
    std::int64_t amount,
    std::string payment_method);

// The provider's address must be an http or https URL without user name or password whose
// host does not reach this machine (`host_is_this_machine`: every loopback and unspecified
// address in every spelling, and a name that resolves to one). Blocks while a name resolves.
[[nodiscard]] std::expected<void, std::string> validate_payment_url(std::string_view url);

// {"fields":{...},"url":"..."}: compact, members in ascending name order at every level.
std::string serialize_payment_order(const PaymentOrder& order);

}  // namespace velmora
