// Reading back the records that earlier runs stored.
#pragma once

#include "core/account_state.h"
#include "core/settings.h"
#include "core/vault_state.h"

#include <optional>
#include <string_view>

namespace velmora {

class Keychain;

// Each gives the record, or nothing when the text does not read as one.
std::optional<Settings> parse_settings_record(std::string_view text);
std::optional<AccountState> parse_account_state_record(std::string_view bytes);
std::optional<VaultState> parse_vault_state_record(std::string_view bytes);

}  // namespace velmora
