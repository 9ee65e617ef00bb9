// Interim: every stored record reads as its default until the record readers land.
#include "lib/stored_records.h"

namespace velmora {

std::optional<Settings> parse_settings_record(std::string_view) { return std::nullopt; }
std::optional<AccountState> parse_account_state_record(std::string_view) { return std::nullopt; }
std::optional<VaultState> parse_vault_state_record(std::string_view) { return std::nullopt; }

}  // namespace velmora
