// Storing the vault, the retired built-in line and the vault's upkeep.
#pragma once

#include "core/records.h"
#include "core/vault_state.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

class Keychain;

// Stores the vault in its stored form (render_vault_record, core/records.h) under
// "token-vault-v2" (added or updated); the error is the keychain's text.
[[nodiscard]] std::expected<void, std::string> save_vault(Keychain& keychain,
                                                          const VaultState& vault);

// A text naming the retired built-in line: it holds "Quenlar" and, in any ASCII case, "GPT".
bool has_retired_line_marker(std::string_view text);
// A profile of the retired line: source "Velmora" (any ASCII case) and the marker in its name
// or its sourceId.
bool is_retired_profile(const Profile& profile);

// The upkeep run on every "ui-ready": captures the official sign-in, removes the retired
// line's profiles and repoints the current and last ids, decides the official mode once from
// Codex's config.toml, and stores the vault when any of that changed it.
[[nodiscard]] std::expected<void, std::string>
migrate_vault(Keychain& keychain, VaultState& vault, const std::filesystem::path& codex_home);

}  // namespace velmora
