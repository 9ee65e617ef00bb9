// The balance as the page sees it: the "balance" host message built from the account record,
// its push into Codex's page, and the periodic refresh.
#pragma once

#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace velmora {

class App;
struct AccountState;
struct AppState;
struct CdpSession;

// The "balance" message: names, money texts, quotas (null when not finite), refresh time.
nlohmann::json build_page_balance_state(const AccountState& account);

// The expression that renders `state` through the page's balance overlay.
std::string make_balance_push_expression(const nlohmann::json& state);

// Renders the current balance in Codex's page; fails when the overlay is not mounted. With
// `only_when_changed`, a state that was rendered in the same document already is not sent again
// (and counts as rendered).
[[nodiscard]] Task<std::expected<void, std::string>>
push_balance_to_page(App& app, const CdpSession& session, bool only_when_changed = false);

// The expression that renders the current balance, and whether that is a balance to show (a
// signed-in state with a text), which the overlay draws as it comes up even when the
// expression ran before it.
struct BalancePush {
  std::string expression;
  bool shows_balance = false;
};
// The current one; nothing once the program is ending.
Task<std::optional<BalancePush>> current_balance_push(App& app);

// Sends the balance to the program's window and, when a DevTools session is live, into Codex's
// page (a failed push is dropped). The account record is locked only while it is copied.
Task<void> emit_balance(App& app);
// The balance as far as it is known without waiting: the account's when nothing holds it, else
// the state last read (a refresh is reading the balance), sent with "reading": true.
void emit_known_balance(App& app);
// Keeps the state as the one last read for the page.
void remember_shown_balance(AppState& state, const nlohmann::json& balance);

// When the tick after `deadline` falls, for an interval timer that skips missed ticks and keeps
// to the grid of `period`: the next grid point after `now` when `deadline + period` is past.
std::chrono::steady_clock::time_point next_refresh_tick(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration period);

// Refreshes the balance from the relay service on every tick while signed in; the first tick
// comes at once. Runs until the program ends.
Task<void> run_balance_refresh_loop(
    App& app,
    std::chrono::steady_clock::duration period = std::chrono::seconds(15));

// Background balance refreshes: silent on failure, and one after a sign-in that logs the
// failure with `failure_label`.
void spawn_balance_refresh(App& app);
void spawn_post_login_refresh(App& app, std::string failure_label);

}  // namespace velmora
