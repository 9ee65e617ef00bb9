// Import of the relay account's eight API tokens into the vault: the tokens are created or
// brought to the expected settings on the relay service, their full keys fetched, and one
// profile per token merged into the vault (or the profile list rebuilt from them).
#pragma once

#include "core/vault_state.h"
#include "platform/async.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class HttpClient;
class Keychain;
class Reporter;
struct AccountState;
struct AppState;

inline constexpr std::string_view kIncompleteKeys = "没有拿到完整的 8 个 API 密钥，未保存令牌。";
inline constexpr std::string_view kTokenKeyTooLong =
    "中转站返回的 API 密钥过长，远超真实密钥的长度，未保存令牌。";

struct ExpectedToken {
  std::string_view name;
  std::string_view group;
};

// The eight tokens in the order of creation, of the key look-up and of the profiles.
inline constexpr std::array<ExpectedToken, 8> kExpectedTokenTable{{
    {"GPT-PLUS-1", "A丨GPT-plus-1"},
    {"GPT-PLUS-2", "A丨GPT-plus-2"},
    {"GPT-PLUS-3", "A丨GPT-plus-3"},
    {"GPT-PLUS-4", "A丨GPT-plus-4"},
    {"GPT-PRO-1", "B丨GPT-Pro-1"},
    {"GPT-PRO-2", "B丨GPT-Pro-2"},
    {"GPT-PRO-3", "B丨GPT-Pro-3"},
    {"GPT-PRO-4", "B丨GPT-Pro-4"},
}};

using TokenKeyPair = std::pair<std::string, std::string>;  // (token name, key)

// Runs the whole import, reporting its step, progress, status, log, routes and toast messages.
// `rebuild`: the profile list becomes the eight account profiles alone.
[[nodiscard]] Task<std::expected<void, std::string>> import_account_tokens(AppState& state,
                                                                           Keychain& keychain,
                                                                           Reporter& reporter,
                                                                           bool rebuild);

// Every token of the account: pages of 100 read until a short page or the reported total
// ends the list. A list that does not end within 1000 pages or 60 seconds is an error, so that
// the import never creates a token the listing would have found. `on_page` hears each page
// number before it is asked for.
[[nodiscard]] Task<std::expected<std::vector<nlohmann::json>, std::string>> list_account_tokens(
    AccountState& account,
    HttpClient& client,
    Keychain& keychain,
    std::function<void(std::uint32_t)> on_page = {});

// Why the relay will refuse the listed token's key (disabled or expired), as a log line
// naming it; nothing for a usable token.
std::optional<std::string> token_status_warning(const nlohmann::json& token, std::string_view name);
// The token's id as listed: an integer within the signed 64-bit range, else 0.
std::int64_t read_token_id(const nlohmann::json& token);
// The same, but none for a missing, fractional, text or out-of-range id: such a token is
// skipped, so that no two rows end up with the key of one token.
std::optional<std::int64_t> read_listed_token_id(const nlohmann::json& token);
// The token's settings as sent to the relay service; with `id` for an update.
nlohmann::json make_token_settings(const ExpectedToken& row, std::optional<std::int64_t> id);
nlohmann::json make_json_id_array(const std::vector<std::int64_t>& ids);
std::string format_token_id(std::int64_t id);
// The key of one token from the batch reply or the per-token container; nothing when it
// is missing or unusable. Keys get the "sk-" prefix.
std::optional<std::string> find_token_key(const nlohmann::json& container,
                                          std::int64_t id,
                                          std::string_view name);
std::optional<std::string> normalize_token_key(std::string_view key);

// The profile of one (name, key) pair at the validated endpoint; nothing for a pair without
// a name or key, or whose name carries the retired line's marker.
std::optional<Profile> next_account_profile(const TokenKeyPair& pair, const std::string& endpoint);
// Builds the eight profiles, merges them (or rebuilds the list), points the current and last
// profile at them and stores the vault. A key or name past a profile's bounds is refused
// (kTokenKeyTooLong) before anything changes; a failed store leaves the vault in memory as it
// was.
[[nodiscard]] std::expected<void, std::string> merge_account_profiles(
    Keychain& keychain,
    VaultState& vault,
    const std::vector<TokenKeyPair>& pairs,
    std::string_view endpoint,
    bool rebuild);

}  // namespace velmora
