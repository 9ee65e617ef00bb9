// The dispatcher's branches of the top-up dialog: "open-topup", "calculate-topup" and
// "create-topup-payment", and the payment window that shows the provider's page.
#pragma once

#include "platform/async.h"
#include "platform/shell.h"
#include "shell/dispatcher.h"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace velmora {

class App;
struct AppState;

inline constexpr std::string_view kPaymentWindowLabel = "payment";

// The window "payment" on the embedded page "payment.html": title "Velmora 安全支付",
// 820 x 760, the shell's defaults otherwise.
WindowSpec new_payment_window_builder();
// Hands the order (its JSON text) to the page as the global __SHELL_PAYMENT__ before the
// page's own script runs.
void add_payment_init_script(WindowSpec& window, std::string_view order_json);

[[nodiscard]] Task<ActionResult> open_topup_action(App& app,
                                                   AppState& state,
                                                   std::string_view name,
                                                   const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> calculate_topup_action(App& app,
                                                        AppState& state,
                                                        std::string_view name,
                                                        const nlohmann::json& payload);
[[nodiscard]] Task<ActionResult> create_topup_payment_action(App& app,
                                                             AppState& state,
                                                             std::string_view name,
                                                             const nlohmann::json& payload);

}  // namespace velmora
