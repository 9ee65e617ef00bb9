// Import of the Codex providers that CC Switch keeps in its SQLite database (read only).
#pragma once

#include "core/vault_state.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class Keychain;

struct CcSwitchImportCounts {
  std::size_t imported = 0;  // profiles appended to the vault
  std::size_t skipped = 0;   // rows that gave no new profile
};

// Appends a profile for every Codex provider of the database at the vault's
// cc_switch_db_path that speaks the Responses API and is not already in the vault, then
// stores the vault. No database file: (0, 0) and nothing stored. The caller holds the vault
// lock.
std::expected<CcSwitchImportCounts, std::string> import_ccswitch_profiles(Keychain& keychain,
                                                                          VaultState& vault);

// The quoted value of `key` (any case) at the start of any line of a TOML text, inside a
// table or not, trimmed; "" when there is none.
std::string read_toml_string(std::string_view text, std::string_view key);

}  // namespace velmora
