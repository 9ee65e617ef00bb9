// The stored records: settings.json, the keychain items "session-v2" and "token-vault-v2", and
// the profiles inside the vault. Each is read and written from the one table of its fields in
// records.cpp, so a field is named once.
#pragma once

#include "core/account_state.h"
#include "core/settings.h"
#include "core/vault_state.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Each gives the record, or nothing when the text does not read as one.
std::optional<Settings> parse_settings_record(std::string_view text);
std::optional<AccountState> parse_account_state_record(std::string_view bytes);
std::optional<VaultState> parse_vault_state_record(std::string_view bytes);

// settings.json: the pretty-printed object of baseUrl, username and debugPort (two spaces of
// indentation, one final line feed). A text that is not UTF-8 is an error.
[[nodiscard]] std::expected<std::string, std::string> render_settings_record(
    const Settings& settings);
// "session-v2": the compact object of every field. Bytes that are not UTF-8 become U+FFFD and
// a non-finite amount is written as null.
std::string serialize_account_session(const AccountState& account);
// "token-vault-v2": the compact object of the stored fields in declaration order (the fields
// kept in memory only, the unread vault's reason and CC Switch's database path, are left out).
// A text that is not UTF-8 is an error.
[[nodiscard]] std::expected<std::string, std::string> render_vault_record(const VaultState& vault);

}  // namespace velmora
