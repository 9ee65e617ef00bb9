#include "vault/routes.h"

#include "core/app_state.h"
#include "core/reporter.h"
#include "platform/paths.h"
#include "vault/codex_config.h"
#include "vault/endpoint.h"
#include "vault/vault.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace velmora {

const Profile* find_profile_by_id(const std::vector<Profile>& profiles, std::string_view id) {
  auto it =
      std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

bool is_route_current(const VaultState& vault, std::string_view id) {
  return !vault.officialMode && vault.currentProfileId == id &&
         find_profile_by_id(vault.profiles, id) != nullptr;
}

std::optional<CodexUserKeep> codex_user_keep(Keychain& keychain) {
  auto folder = app_config_dir();
  if (!folder)
    return std::nullopt;
  return CodexUserKeep{keychain, *folder / "codex-user-values.json"};
}

std::string route_not_applied_reason(const std::filesystem::path& codex_home,
                                     const Profile* profile) {
  return codex_selected_profile_conflict(codex_home, profile ? "custom" : "openai");
}

std::expected<void, std::string> select_route(Keychain& keychain,
                                              VaultState& vault,
                                              const std::filesystem::path& codex_home,
                                              std::string_view id,
                                              CodexWriteNotes* notes) {
  (void)capture_official_auth(vault, codex_home);
  const Profile* found = find_profile_by_id(vault.profiles, id);
  if (!found)
    return std::unexpected(std::string(kRouteNotFound));
  Profile target = *found;
  if (auto elsewhere = check_endpoint_host_resolves_elsewhere(target.endpointUrl); !elsewhere)
    return elsewhere;
  CodexWriteNotes found_notes;
  auto keep = codex_user_keep(keychain);
  if (auto written =
          write_codex_config_for_profile(codex_home, target, &found_notes, keep ? &*keep : nullptr);
      !written)
    return written;
  if (notes)
    *notes = found_notes;
  if (!found_notes.not_applied.empty())
    return {};
  vault.currentProfileId = target.id;
  vault.lastApiProfileId = target.id;
  vault.officialMode = false;
  vault.retiredProfileNeedsReplacement = false;
  return save_vault(keychain, vault);
}

std::expected<void, std::string> check_api_profile_available(const VaultState& vault,
                                                             bool official) {
  if (!official && vault.profiles.empty())
    return std::unexpected(std::string(kNoApiProfile));
  return {};
}

std::expected<void, std::string> set_official_mode(Keychain& keychain,
                                                   VaultState& vault,
                                                   const std::filesystem::path& codex_home,
                                                   bool official,
                                                   CodexWriteNotes* notes) {
  (void)capture_official_auth(vault, codex_home);
  CodexWriteNotes found_notes;
  auto keep = codex_user_keep(keychain);
  const CodexUserKeep* kept = keep ? &*keep : nullptr;
  if (official) {
    if (auto written = apply_official_codex_config(vault, codex_home, true, &found_notes, kept);
        !written)
      return written;
    if (notes)
      *notes = found_notes;
    if (!found_notes.not_applied.empty())
      return {};
    vault.officialMode = true;
    vault.currentProfileId.clear();
    vault.retiredProfileNeedsReplacement = false;
  } else {
    const Profile* found = find_profile_by_id(vault.profiles, vault.lastApiProfileId);
    if (!found && !vault.profiles.empty())
      found = &vault.profiles.front();
    if (!found)
      return std::unexpected(std::string(kNoApiProfile));
    Profile target = *found;
    if (auto elsewhere = check_endpoint_host_resolves_elsewhere(target.endpointUrl); !elsewhere)
      return elsewhere;
    if (auto written = write_codex_config_for_profile(codex_home, target, &found_notes, kept);
        !written)
      return written;
    if (notes)
      *notes = found_notes;
    if (!found_notes.not_applied.empty())
      return {};
    vault.officialMode = false;
    vault.currentProfileId = target.id;
    vault.retiredProfileNeedsReplacement = false;
  }
  return save_vault(keychain, vault);
}

nlohmann::json build_routes_message(const VaultState& vault) {
  struct Entry {
    std::string key;  // source + "|" + name
    nlohmann::json object;
  };
  std::vector<Entry> entries;
  for (const Profile& p : vault.profiles) {
    nlohmann::json item = nlohmann::json::object();
    item["id"] = p.id;
    item["name"] = p.name;
    item["source"] = p.source;
    entries.push_back({p.source + "|" + p.name, std::move(item)});
  }
  // Byte order: std::string compares as unsigned char through char_traits<char>::compare.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });

  struct stat st {};
  bool cc_switch_available =
      ::stat(vault.cc_switch_db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  nlohmann::json routes = nlohmann::json::array();
  nlohmann::json profiles = nlohmann::json::array();
  std::string current;
  bool current_found = false;
  for (Entry& e : entries) {
    const std::string& id = e.object["id"].get_ref<const std::string&>();
    const std::string& name = e.object["name"].get_ref<const std::string&>();
    if (!current_found && id == vault.currentProfileId) {
      current = name;
      current_found = true;
    }
    routes.push_back(name);
    profiles.push_back(std::move(e.object));
  }

  nlohmann::json message = nlohmann::json::object();
  message["type"] = "routes";
  message["routes"] = std::move(routes);
  message["current"] = current;
  message["profiles"] = std::move(profiles);
  message["currentId"] = vault.currentProfileId;
  message["officialMode"] = vault.officialMode;
  message["officialAvailable"] = !vault.officialAuthBase64.empty();
  message["ccSwitchImportAvailable"] = cc_switch_available;
  return message;
}

Task<void> emit_routes(AppState& state, Keychain& keychain, Reporter& reporter) {
  nlohmann::json message;
  {
    auto vault = co_await state.vault_state.lock();
    if (capture_official_auth(*vault, state.codex_home))
      (void)save_vault(keychain, *vault);
    message = build_routes_message(*vault);
  }
  reporter.message(std::move(message));
}

}  // namespace velmora
