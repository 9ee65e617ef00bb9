// The routes: the vault's API profiles that Codex can be pointed at, the official mode, and
// the "routes" message that tells the page which exist and which one is in use.
#pragma once

#include "vault/codex_config.h"

#include "core/vault_state.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Keychain;
class Reporter;
struct AppState;

inline constexpr std::string_view kRouteNotFound = "目标令牌不存在，请重新导入。";
inline constexpr std::string_view kNoApiProfile = "当前没有可用 API，请先导入并选择令牌。";
inline constexpr std::string_view kRetiredLineRemoved =
    "原Quenlar线路已移除，请先导入并选择 API，或切换官方登录。";

// The first profile whose id equals `id` byte for byte, or null.
const Profile* find_profile_by_id(const std::vector<Profile>& profiles, std::string_view id);
// Not in the official mode, `id` is current and names an existing profile.
bool is_route_current(const VaultState& vault, std::string_view id);

// Writes Codex's files for the profile, makes it current and last used, leaves the official
// mode and stores the vault. A failed write leaves the route fields as they were. When
// config.toml selects a profile with a provider of its own at its top level, nothing is
// written or changed and `notes->not_applied` says why. `config_dir` is the program's
// configuration folder, where the switch keeps the user's values it writes over.
[[nodiscard]] std::expected<void, std::string> select_route(Keychain& keychain,
                                                            VaultState& vault,
                                                            const std::filesystem::path& codex_home,
                                                            const std::filesystem::path& config_dir,
                                                            std::string_view id,
                                                            CodexWriteNotes* notes = nullptr);
// Switching the official mode on always passes; switching it off needs some profile.
[[nodiscard]] std::expected<void, std::string> check_api_profile_available(const VaultState& vault,
                                                                           bool official);
// On: Codex's files for OpenAI's own sign-in, no current profile. Off: Codex's files for the
// last used profile (or the first one), which becomes current. Then the vault is stored.
// As with a route, a switch that Codex would not follow changes nothing (`notes`).
[[nodiscard]] std::expected<void, std::string> set_official_mode(
    Keychain& keychain,
    VaultState& vault,
    const std::filesystem::path& codex_home,
    const std::filesystem::path& config_dir,
    bool official,
    CodexWriteNotes* notes = nullptr);
// The ChatGPT sign-in in auth.json, which a write of a route's files goes over, is in the
// stored vault before anything is written: captured, stored when the stored vault lacks it,
// and read back. An auth.json that cannot be read, or a store that fails or does not read
// back, is the error, and nothing may be written.
[[nodiscard]] std::expected<void, std::string> keep_current_sign_in(
    Keychain& keychain,
    VaultState& vault,
    const std::filesystem::path& codex_home);
// What a start writes before it opens Codex: Codex's files for the official sign-in or the
// current profile, as one recorded change that keeps the user's own values; nothing when there
// is no current profile and the retired line needs no replacement. `warning` gets what the
// write could not apply or what it would tell the user.
[[nodiscard]] std::expected<void, std::string> write_codex_files_for_start(
    VaultState& vault,
    const std::filesystem::path& codex_home,
    const std::filesystem::path& config_dir,
    Keychain& keychain,
    std::string& warning);
// Whether config.toml lets the route (or, with none, the official mode) take effect: the
// text of `CodexWriteNotes::not_applied` when it does not, else empty. Reads only.
std::string route_not_applied_reason(const std::filesystem::path& codex_home,
                                     const Profile* profile);
// Where the user's own values that routes write over are kept: in the program's configuration
// folder `config_dir`.
CodexUserKeep codex_user_keep(Keychain& keychain, const std::filesystem::path& config_dir);

// The "routes" message for the vault as it is (no capture, no store).
nlohmann::json build_routes_message(const VaultState& vault);
// Captures the official sign-in (storing the vault when it changed, a failure ignored) and
// sends the "routes" message. Takes the vault lock itself: the caller must not hold it.
Task<void> emit_routes(AppState& state, Keychain& keychain, Reporter& reporter);

}  // namespace velmora
