// The vault of API profiles, kept in the keychain item "token-vault-v2".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The longest fields of a profile taken in from outside (a CC Switch row, a relay token): far
// above any real provider's, far below what would weigh on the keyring or the page. A field
// past its bound ends the import that reads it; nothing of it is kept.
inline constexpr std::size_t kMaxProfileFieldBytes = 4096;  // id, name, endpoint, model, effort
inline constexpr std::size_t kMaxProfileKeyBytes = 16384;   // the API key

struct Profile {
  std::string id;
  std::string name;
  std::string source;
  std::string sourceId;
  std::string endpointUrl;
  std::string model = "gpt-5.6-sol";
  std::string reasoningEffort = "high";
  std::string apiKey;

  bool operator==(const Profile&) const = default;
};

struct VaultState {
  std::uint32_t schemaVersion = 2;
  std::vector<Profile> profiles;
  std::string currentProfileId;
  std::string lastApiProfileId;
  bool officialMode = false;
  std::string officialAuthBase64;
  bool migrationCompleted = false;
  bool retiredProfileNeedsReplacement = false;

  // In memory only, never stored.
  // Set when the stored vault exists but could not be read (the keychain was missing or
  // locked): the text says why. Nothing is stored over a vault that was never read.
  std::optional<std::string> stored_vault_unread;
  std::string cc_switch_db_path = "./.cc-switch/cc-switch.db";

  bool operator==(const VaultState&) const = default;
};

// Sets the vault's path of CC Switch's database from `home` (the home folder, or ".").
void set_vault_paths(VaultState& vault, const std::filesystem::path& home);
// The default vault with its path set from `home`.
VaultState make_default_vault(const std::string& home);

}  // namespace velmora
