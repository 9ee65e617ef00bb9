#include "lib/balance.h"

#include "account/account_state.h"
#include "lib/app.h"
#include "lib/app_state.h"
#include "lib/host_messages.h"

#include <cmath>

namespace velmora {

nlohmann::json build_page_balance_state(const AccountState& account) {
  auto amount = [](double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  };
  nlohmann::json state = nlohmann::json::object();
  state["type"] = "balance";
  state["loggedIn"] = account.loggedIn;
  state["username"] = account.username;
  state["displayName"] = account.displayName;
  state["balanceText"] = account.balanceText;
  state["usedText"] = account.usedText;
  state["quota"] = amount(account.quota);
  state["usedQuota"] = amount(account.usedQuota);
  state["refreshedAt"] = account.refreshedAt;
  return state;
}

Task<void> emit_balance(App& app) {
  auto state = app.state();
  if (!state)
    co_return;
  nlohmann::json message;
  {
    auto account = co_await state->account_state.lock();
    message = build_page_balance_state(*account);
  }
  emit_host_message(app, std::move(message));
}

}  // namespace velmora
