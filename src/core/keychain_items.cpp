#include "core/keychain_items.h"

namespace velmora {

std::expected<std::vector<std::uint8_t>, std::int32_t> read_keychain_item(Keychain& keychain,
                                                                          std::string_view name) {
  std::vector<std::uint8_t> bytes;
  std::int32_t status = keychain.copy_matching(name, bytes);
  if (status != kKeychainSuccess)
    return std::unexpected(status);
  return bytes;
}

std::string keychain_error_text(Keychain& keychain, std::int32_t status) {
  if (auto message = keychain.error_message(status); message && !message->empty())
    return *message;
  return "error code " + std::to_string(status);
}

std::expected<void, std::string> write_keychain_item(Keychain& keychain,
                                                     std::string_view name,
                                                     std::span<const std::uint8_t> bytes) {
  std::int32_t status = keychain.add(name, bytes);
  if (status == kKeychainDuplicateItem)
    status = keychain.update(name, bytes);
  if (status == kKeychainSuccess)
    return {};
  return std::unexpected(keychain_error_text(keychain, status));
}

std::expected<void, std::string> write_keychain_item(Keychain& keychain,
                                                     std::string_view name,
                                                     std::string_view bytes) {
  return write_keychain_item(
      keychain, name,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()));
}

void delete_keychain_item(Keychain& keychain, std::string_view name) {
  (void)keychain.remove(name);
}

}  // namespace velmora
