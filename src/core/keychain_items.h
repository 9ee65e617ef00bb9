// The program's keychain items: "session-v2", "token-vault-v2", "settings-password-v2".
#pragma once

#include "platform/keychain.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::string_view kSessionItem = "session-v2";
inline constexpr std::string_view kVaultItem = "token-vault-v2";
inline constexpr std::string_view kSettingsPasswordItem = "settings-password-v2";

// The item's bytes, or the keychain's status (kKeychainItemNotFound when there is none).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::int32_t> read_keychain_item(
    Keychain& keychain,
    std::string_view name);
// Adds the item, or replaces its value when it exists. The error is the status's system
// message, or "error code N" when the system has none.
[[nodiscard]] std::expected<void, std::string>
write_keychain_item(Keychain& keychain, std::string_view name, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, std::string> write_keychain_item(Keychain& keychain,
                                                                   std::string_view name,
                                                                   std::string_view bytes);
// Deletes the item; a missing item and every failure are ignored.
void delete_keychain_item(Keychain& keychain, std::string_view name);

std::string keychain_error_text(Keychain& keychain, std::int32_t status);

}  // namespace velmora
