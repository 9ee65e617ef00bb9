#include "devtools/balance.h"

#include "account/account.h"
#include "account/relay_client.h"
#include "core/account_state.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/host_messages.h"
#include "devtools/cdp_command.h"
#include "devtools/page_session.h"
#include "platform/keychain.h"
#include "util/json_value.h"
#include "util/user_message.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <optional>

namespace velmora {

namespace {

constexpr std::string_view kBalancePushPrefix =
    "(function(s){try{if(s.loggedIn&&s.balanceText)window.__corvaneLastBalance=s.balanceText;"
    "if(typeof window.__corvaneRenderBalance==='function'){window.__corvaneRenderBalance(s);"
    "return true;}return false;}catch(e){return false;}})(";

Task<nlohmann::json> read_page_balance_state(AppState& state) {
  auto account = co_await state.account_state.lock();
  nlohmann::json balance = build_page_balance_state(*account);
  remember_shown_balance(state, balance);
  co_return balance;
}

}  // namespace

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

void remember_shown_balance(AppState& state, const nlohmann::json& balance) {
  std::string text = compact_json(balance);
  std::lock_guard lock(state.shown_balance_mutex);
  state.shown_balance = std::move(text);
}

void emit_known_balance(App& app) {
  auto state = app.state();
  if (!state)
    return;
  nlohmann::json message;
  if (auto account = state->account_state.try_lock()) {
    message = build_page_balance_state(*account);
    account.release();
    remember_shown_balance(*state, message);
  } else {
    std::string shown;
    {
      std::lock_guard lock(state->shown_balance_mutex);
      shown = state->shown_balance;
    }
    message = nlohmann::json::parse(shown, nullptr, false);
    if (!message.is_object())
      return;
    message["reading"] = true;
  }
  emit_host_message(app, std::move(message));
}

std::string make_balance_push_expression(const nlohmann::json& state) {
  std::string expression(kBalancePushPrefix);
  expression += compact_json(state);
  expression += ')';
  return expression;
}

Task<std::expected<void, std::string>> push_balance_to_page(App& app,
                                                            const CdpSession& session,
                                                            bool only_when_changed) {
  auto state = app.state();
  if (!state || !session.sender)
    co_return std::unexpected(std::string("余额组件尚未挂载。"));
  nlohmann::json balance = co_await read_page_balance_state(*state);
  std::string expression = make_balance_push_expression(balance);
  auto world = session.sender->world_context(kPageWorldName);
  if (only_when_changed && world && session.sender->balance_pushed(*world, expression))
    co_return std::expected<void, std::string>{};
  auto value = co_await evaluate_page_script(session, expression);
  if (!value)
    co_return std::unexpected(value.error());
  if (!(value->is_boolean() && value->get<bool>()))
    co_return std::unexpected(std::string("余额组件尚未挂载。"));
  // The context it went to: the world's context is known once an evaluation has been made in it.
  if (auto pushed = session.sender->world_context(kPageWorldName))
    session.sender->note_balance_push(*pushed, std::move(expression));
  co_return std::expected<void, std::string>{};
}

Task<std::optional<BalancePush>> current_balance_push(App& app) {
  auto state = app.state();
  if (!state)
    co_return std::nullopt;
  nlohmann::json balance = co_await read_page_balance_state(*state);
  const nlohmann::json& text = balance["balanceText"];
  const bool shows = balance["loggedIn"] == true && text.is_string() && !text.empty();
  co_return BalancePush{make_balance_push_expression(balance), shows};
}

Task<void> emit_balance(App& app) {
  auto state = app.state();
  if (!state)
    co_return;
  nlohmann::json message = co_await read_page_balance_state(*state);
  emit_host_message(app, std::move(message));
  std::optional<CdpSession> session;
  {
    auto slot = co_await state->cdp_session.lock();
    session = *slot;
  }
  if (session) {
    auto pushed = co_await push_balance_to_page(app, *session);
    (void)pushed;  // a page without its overlay is repaired by the watchdog
  }
}

std::chrono::steady_clock::time_point next_refresh_tick(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration period) {
  auto next = deadline + period;
  if (next > now)
    return next;
  auto missed = (now - next) / period + 1;
  return next + missed * period;
}

Task<void> run_balance_refresh_loop(App& app, std::chrono::steady_clock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto deadline = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    if (!first) {
      deadline = next_refresh_tick(deadline, std::chrono::steady_clock::now(), period);
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto state = app.state();
    if (!state)
      continue;
    std::optional<std::expected<void, std::string>> refreshed;
    {
      auto account = co_await state->account_state.lock();
      if (!account->loggedIn)
        continue;
      refreshed = co_await refresh_balance(*account, *state->http_client, app.keychain());
    }
    if (!*refreshed) {
      std::string text = format_user_message(std::move(refreshed->error()));
      emit_log(app, "自动刷新余额失败：" + text, "error");
      // The session has ended: the page shows the signed-out state.
      if (text == kSessionExpired)
        co_await emit_balance(app);
      continue;
    }
    co_await emit_balance(app);
  }
}

// --- Background refreshes ------------------------------------------------------------------------

namespace {

Task<void> run_balance_refresh_task(App& app) {
  auto state = app.state();
  if (!state || !state->http_client)
    co_return;
  std::expected<void, std::string> result;
  {
    auto account = co_await state->account_state.lock();
    result = co_await refresh_balance(*account, *state->http_client, app.keychain());
  }
  if (result || result.error() == kSessionExpired)
    co_await emit_balance(app);
}

Task<void> run_post_login_refresh_task(App& app, std::string label) {
  auto state = app.state();
  if (!state || !state->http_client)
    co_return;
  std::expected<void, std::string> result;
  std::string balance_text;
  {
    auto account = co_await state->account_state.lock();
    result = co_await refresh_balance(*account, *state->http_client, app.keychain());
    if (result)
      balance_text = account->balanceText;
  }
  if (!result) {
    std::string text = format_user_message(std::move(result.error()));
    emit_log(app, label + "：" + text, "error");
    if (text == kSessionExpired)
      co_await emit_balance(app);
    co_return;
  }
  co_await emit_balance(app);
  emit_log(app, "余额已刷新：" + balance_text, "ok");
}

}  // namespace

void spawn_balance_refresh(App& app) {
  app.spawn(run_balance_refresh_task(app));
}

void spawn_post_login_refresh(App& app, std::string failure_label) {
  app.spawn(run_post_login_refresh_task(app, std::move(failure_label)));
}

}  // namespace velmora
