// Top-up reports to the page through "topup-info", "topup-amount", "topup-error" and
// "topup-payment-opened". The window work of a payment happens after the account lock is
// released.
#include "shell/topup_actions.h"

#include "account/topup.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "core/payload.h"
#include "platform/blocking.h"
#include "util/json_value.h"
#include "util/unicode_text.h"
#include "util/user_message.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>

namespace velmora {

using nlohmann::json;

namespace {

json topup_message(std::string_view type) {
  json message = json::object();
  message["type"] = type;
  return message;
}

}  // namespace

WindowSpec new_payment_window_builder() {
  WindowSpec window;
  window.label = std::string(kPaymentWindowLabel);
  window.url = "payment.html";
  window.title = "Velmora 安全支付";
  window.width = 820;
  window.height = 760;
  return window;
}

void add_payment_init_script(WindowSpec& window, std::string_view order_json) {
  // A JSON text is a JavaScript expression: the order arrives as data, never as markup.
  window.init_script = "window.__SHELL_PAYMENT__ = " + std::string(order_json) + ";";
}

Task<ActionResult> open_topup_action(App& app, AppState& state, std::string_view, const json&) {
  auto account = co_await state.account_state.lock();
  auto info = co_await fetch_topup_info(*account, *state.http_client, app.keychain());
  if (!info) {
    json message = topup_message("topup-error");
    message["stage"] = "load";
    message["message"] = format_user_message_str(info.error());
    emit_host_message(app, std::move(message));
    co_return std::unexpected(std::move(info.error()));
  }
  json message = topup_message("topup-info");
  message["info"] = convert_json_value(*info);
  emit_host_message(app, std::move(message));
  co_return ActionResult{};
}

Task<ActionResult> calculate_topup_action(App& app,
                                          AppState& state,
                                          std::string_view,
                                          const json& payload) {
  const std::int64_t amount = parse_json_i64(json_member(payload, "amount"));
  std::string method = read_payload_string(payload, "paymentMethod", "");
  auto account = co_await state.account_state.lock();
  auto sum = co_await calculate_topup_amount(*account, *state.http_client, app.keychain(), amount);
  json message = topup_message(sum ? "topup-amount" : "topup-error");
  message["amount"] = amount;
  message["paymentMethod"] = std::move(method);
  if (sum)
    message["paymentAmount"] = std::move(*sum);
  else
    message["stage"] = "calculate";  // the page shows "--"; the failure's text is dropped
  emit_host_message(app, std::move(message));
  co_return ActionResult{};
}

Task<ActionResult> create_topup_payment_action(App& app,
                                               AppState& state,
                                               std::string_view,
                                               const json& payload) {
  const std::int64_t amount = parse_json_i64(json_member(payload, "amount"));
  std::string method(trim_white_space(read_payload_string(payload, "paymentMethod", "")));
  std::expected<PaymentOrder, std::string> order;
  {
    auto account = co_await state.account_state.lock();
    order = co_await create_topup_order(*account, *state.http_client, app.keychain(), amount,
                                        std::move(method));
  }
  if (!order) {
    json message = topup_message("topup-error");
    message["stage"] = "payment";
    message["message"] = format_user_message_str(order.error());
    emit_host_message(app, std::move(message));
    co_return std::unexpected(std::move(order.error()));
  }
  // A name of the provider is resolved: on the blocking pool.
  auto check = [url = order->url] { return validate_payment_url(url); };
  auto valid = co_await run_blocking(app.runtime(), std::move(check));
  if (!valid)
    co_return std::unexpected(std::move(valid.error()));

  Shell& shell = app.shell();
  if (shell.has_window(kPaymentWindowLabel))
    (void)shell.close_window(kPaymentWindowLabel);
  WindowSpec window = new_payment_window_builder();
  add_payment_init_script(window, serialize_payment_order(*order));
  if (auto created = shell.create_window(window); !created)
    co_return std::unexpected(std::move(created.error()));

  emit_host_message(app, topup_message("topup-payment-opened"));
  emit_toast(app, "付款页面已打开，请扫码完成支付", ToastKind::info);
  emit_log(app, "已创建充值订单。", "ok");
  co_return ActionResult{};
}

}  // namespace velmora
