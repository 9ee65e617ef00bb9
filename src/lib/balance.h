// The balance as the page sees it: the "balance" host message built from the account record.
#pragma once

#include "platform/async.h"

#include <nlohmann/json.hpp>

namespace velmora {

class App;
struct AccountState;

// The "balance" message: names, money texts, quotas (null when not finite), refresh time.
nlohmann::json build_page_balance_state(const AccountState& account);

// Sends the balance to the program's window. The account record is locked only while it is
// copied.
Task<void> emit_balance(App& app);

}  // namespace velmora
