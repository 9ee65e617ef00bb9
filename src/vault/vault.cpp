#include "vault/vault.h"
#include "util/unicode_text.h"

#include "core/keychain_items.h"
#include "vault/codex_config.h"

#include <algorithm>
#include <cctype>

namespace velmora {

namespace {

bool contains_ascii_icase(std::string_view text, std::string_view part) {
  if (part.size() > text.size())
    return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, part.size()), part))
      return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> save_vault(Keychain& keychain, const VaultState& vault) {
  if (vault.stored_vault_unread)
    return std::unexpected(*vault.stored_vault_unread);
  auto text = render_vault_record(vault);
  if (!text)
    return std::unexpected(std::move(text.error()));
  return write_keychain_item(keychain, kVaultItem, std::string_view(*text));
}

bool has_retired_line_marker(std::string_view text) {
  return text.find("Quenlar") != std::string_view::npos && contains_ascii_icase(text, "GPT");
}

bool is_retired_profile(const Profile& profile) {
  return ascii_iequals(profile.source, "Velmora") &&
         (has_retired_line_marker(profile.name) || has_retired_line_marker(profile.sourceId));
}

std::expected<void, std::string> migrate_vault(Keychain& keychain,
                                               VaultState& vault,
                                               const std::filesystem::path& codex_home) {
  bool auth_changed = capture_official_auth(vault, codex_home);

  auto names_retired_profile = [&](const std::string& id) {
    return std::any_of(vault.profiles.begin(), vault.profiles.end(),
                       [&](const Profile& p) { return p.id == id && is_retired_profile(p); });
  };
  bool current_retired = names_retired_profile(vault.currentProfileId);
  bool last_retired = names_retired_profile(vault.lastApiProfileId);

  std::size_t before = vault.profiles.size();
  std::erase_if(vault.profiles, is_retired_profile);
  bool removed = vault.profiles.size() != before;

  if (removed) {
    std::string replacement;
    auto preferred =
        std::find_if(vault.profiles.begin(), vault.profiles.end(),
                     [](const Profile& p) { return ascii_iequals(p.name, "GPT-PLUS-1"); });
    if (preferred != vault.profiles.end()) {
      replacement = preferred->id;
    } else if (!vault.profiles.empty()) {
      replacement = vault.profiles.front().id;
    }
    if (current_retired) {
      if (vault.officialMode) {
        vault.currentProfileId.clear();
        vault.retiredProfileNeedsReplacement = false;
      } else {
        vault.currentProfileId = replacement;
        vault.retiredProfileNeedsReplacement = replacement.empty();
      }
    }
    if (last_retired)
      vault.lastApiProfileId = replacement;
  }

  bool first_upkeep = !vault.migrationCompleted;
  if (first_upkeep) {
    std::string provider =
        read_top_level_toml_string(read_codex_config_text(codex_home), "model_provider");
    vault.officialMode = provider == "openai-chatgpt" || provider == "openai" ||
                         (provider.empty() && !vault.officialAuthBase64.empty());
    vault.migrationCompleted = true;
  }

  if (!first_upkeep && !removed && !auth_changed)
    return {};
  return save_vault(keychain, vault);
}

}  // namespace velmora
