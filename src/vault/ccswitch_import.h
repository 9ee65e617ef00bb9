// Import of the Codex providers that CC Switch keeps in its SQLite database (read only).
#pragma once

#include "core/vault_state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

class Keychain;

struct CcSwitchImportCounts {
  std::size_t imported = 0;  // profiles appended to the vault
  std::size_t skipped = 0;   // rows that gave no new profile
};

// The bounds of one read of a CC Switch database, a file of another program's: its size (the
// write-ahead log included), the longest text or blob SQLite builds for it, and the time the
// whole read may take. A real database is a few hundred KB with fields of a few KB at most.
struct CcSwitchReadLimits {
  std::uint64_t max_database_bytes = 64ull * 1024 * 1024;
  int max_field_bytes = 1024 * 1024;
  std::chrono::milliseconds deadline{5000};
};

// Appends a profile for every Codex provider of the database at the vault's
// cc_switch_db_path that speaks the Responses API and is not already in the vault, then
// stores the vault. No database file: (0, 0) and nothing stored. A database past one of
// `limits`, whose "providers" is no table, or one of whose providers has a field past the
// profile's bounds (`kMaxProfileFieldBytes`, `kMaxProfileKeyBytes`) ends the import with a
// text that says so, nothing appended and nothing stored; so does a failed store, which leaves
// the vault in memory as it was. The caller holds the vault lock.
[[nodiscard]] std::expected<CcSwitchImportCounts, std::string> import_ccswitch_profiles(
    Keychain& keychain,
    VaultState& vault,
    const CcSwitchReadLimits& limits = {});

// The quoted value of `key` (any case) at the start of any line of a TOML text, inside a
// table or not, trimmed; "" when there is none.
std::string read_toml_string(std::string_view text, std::string_view key);

}  // namespace velmora
