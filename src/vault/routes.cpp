#include "vault/routes.h"

#include "core/app_state.h"
#include "core/keychain_items.h"
#include "core/records.h"
#include "core/reporter.h"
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

namespace {

// The stored vault; none when it cannot be read (a missing item reads as a new vault).
std::optional<VaultState> stored_vault_record(Keychain& keychain) {
  auto bytes = read_keychain_item(keychain, kVaultItem);
  if (!bytes)
    return bytes.error() == kKeychainItemNotFound ? std::optional<VaultState>(VaultState{})
                                                  : std::nullopt;
  return parse_vault_state_record(std::string(bytes->begin(), bytes->end()));
}

std::optional<std::string> stored_official_auth(Keychain& keychain) {
  auto stored = stored_vault_record(keychain);
  if (!stored)
    return std::nullopt;
  return stored->officialAuthBase64;
}

CodexUserKeep::RouteFields route_fields(const VaultState& vault) {
  return {vault.officialMode, vault.currentProfileId, vault.lastApiProfileId};
}

// The vault stored with the switch's route fields, then the change of Codex's files finished.
// When the store fails (and the stored vault does not hold them after all), the route fields go
// back to what they were and Codex's files are put back, so that the files, the vault in memory
// and the stored one agree on the route before the switch.
std::expected<void, std::string> store_switch(Keychain& keychain,
                                              VaultState& vault,
                                              const VaultState& before,
                                              const CodexUserKeep& keep) {
  auto saved = save_vault(keychain, vault);
  bool unknown = false;
  if (!saved) {
    // A store whose answer was lost may have been done: the stored vault tells.
    auto stored = stored_vault_record(keychain);
    if (stored && route_fields(*stored) == route_fields(vault))
      saved = {};
    unknown = !stored;
  }
  if (saved) {
    (void)finish_codex_change(keep);  // what is left is done at the next settle
    return {};
  }
  vault.officialMode = before.officialMode;
  vault.currentProfileId = before.currentProfileId;
  vault.lastApiProfileId = before.lastApiProfileId;
  vault.retiredProfileNeedsReplacement = before.retiredProfileNeedsReplacement;
  if (unknown) {
    // Whether the vault was stored cannot be told now: the open change is settled by the
    // stored vault at the next start or switch, whichever it holds.
    return std::unexpected("无法保存令牌库（" + saved.error() +
                           "），也无法确认它是否已保存；Codex 的配置将在下次启动或切换时按钥匙串里"
                           "保存的线路收尾。");
  }
  if (auto undone = undo_codex_change(keep); !undone)
    return std::unexpected("无法保存令牌库（" + saved.error() + "）；" + undone.error() +
                           "，Codex 的配置仍是新线路的，下次启动或切换时会先恢复为切换前的线路。");
  return std::unexpected("无法保存令牌库（" + saved.error() + "），未做任何改动。");
}

}  // namespace

std::expected<void, std::string> keep_current_sign_in(Keychain& keychain,
                                                      VaultState& vault,
                                                      const std::filesystem::path& codex_home) {
  auto captured = capture_official_auth_strictly(vault, codex_home);
  if (!captured)
    return std::unexpected(std::move(captured.error()));
  if (!*captured || stored_official_auth(keychain) == vault.officialAuthBase64)
    return {};
  auto saved = save_vault(keychain, vault);
  if (saved && stored_official_auth(keychain) != vault.officialAuthBase64)
    saved = std::unexpected(std::string("保存后读回的内容不一致"));
  if (!saved)
    return std::unexpected("无法在改写 Codex 的配置前保存当前的 ChatGPT 登录（" + saved.error() +
                           "），未做任何改动。");
  return {};
}

CodexUserKeep codex_user_keep(Keychain& keychain, const std::filesystem::path& config_dir) {
  return CodexUserKeep{keychain, config_dir / "codex-user-values.json"};
}

std::expected<void, std::string> write_codex_files_for_start(
    VaultState& vault,
    const std::filesystem::path& codex_home,
    const std::filesystem::path& config_dir,
    Keychain& keychain,
    std::string& warning) {
  CodexWriteNotes notes;
  const CodexUserKeep keep = codex_user_keep(keychain, config_dir);
  std::expected<void, std::string> written;
  if (vault.officialMode) {
    written = apply_official_codex_config(vault, codex_home, /*restore=*/false, &notes, &keep);
  } else if (const Profile* profile = find_profile_by_id(vault.profiles, vault.currentProfileId)) {
    if (auto elsewhere = check_endpoint_host_resolves_elsewhere(profile->endpointUrl); !elsewhere)
      return elsewhere;
    if (auto kept = keep_current_sign_in(keychain, vault, codex_home); !kept)
      return kept;
    written = write_codex_config_for_profile(codex_home, *profile, &notes, &keep);
  } else if (vault.retiredProfileNeedsReplacement) {
    return std::unexpected(std::string(kRetiredLineRemoved));
  }
  warning = notes.not_applied.empty() ? notes.warning : notes.not_applied;
  return written;
}

std::string route_not_applied_reason(const std::filesystem::path& codex_home,
                                     const Profile* profile) {
  return codex_selected_profile_conflict(codex_home, profile ? "custom" : "openai");
}

std::expected<void, std::string> select_route(Keychain& keychain,
                                              VaultState& vault,
                                              const std::filesystem::path& codex_home,
                                              const std::filesystem::path& config_dir,
                                              std::string_view id,
                                              CodexWriteNotes* notes) {
  const Profile* found = find_profile_by_id(vault.profiles, id);
  if (!found)
    return std::unexpected(std::string(kRouteNotFound));
  Profile target = *found;
  if (auto elsewhere = check_endpoint_host_resolves_elsewhere(target.endpointUrl); !elsewhere)
    return elsewhere;
  if (auto kept = keep_current_sign_in(keychain, vault, codex_home); !kept)
    return kept;
  CodexWriteNotes found_notes;
  CodexUserKeep keep = codex_user_keep(keychain, config_dir);
  keep.target = CodexUserKeep::RouteFields{false, target.id, target.id};
  if (auto written = write_codex_config_for_profile(codex_home, target, &found_notes, &keep);
      !written)
    return written;
  if (notes)
    *notes = found_notes;
  if (!found_notes.not_applied.empty())
    return {};
  const VaultState before = vault;
  vault.currentProfileId = target.id;
  vault.lastApiProfileId = target.id;
  vault.officialMode = false;
  vault.retiredProfileNeedsReplacement = false;
  return store_switch(keychain, vault, before, keep);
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
                                                   const std::filesystem::path& config_dir,
                                                   bool official,
                                                   CodexWriteNotes* notes) {
  if (official || !vault.profiles.empty()) {
    if (auto kept = keep_current_sign_in(keychain, vault, codex_home); !kept)
      return kept;
  }
  CodexWriteNotes found_notes;
  CodexUserKeep keep = codex_user_keep(keychain, config_dir);
  const VaultState before = vault;
  if (official) {
    keep.target = CodexUserKeep::RouteFields{true, "", vault.lastApiProfileId};
    if (auto written = apply_official_codex_config(vault, codex_home, true, &found_notes, &keep);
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
    keep.target = CodexUserKeep::RouteFields{false, target.id, vault.lastApiProfileId};
    if (auto written = write_codex_config_for_profile(codex_home, target, &found_notes, &keep);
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
  return store_switch(keychain, vault, before, keep);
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
