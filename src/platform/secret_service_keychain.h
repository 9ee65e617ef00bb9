// The keychain over the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret. Items are stored in one collection (the "default" alias unless told otherwise)
// with the two attributes service and account; the value is stored as opaque bytes.
//
// The Security framework's status codes are kept: 0, -25299 on adding an existing item,
// -25300 for a missing item, -50 for a bad argument. A collection that stays locked gives
// -25308 and every other failure of the service or the bus -25291; error_message() names
// those two causes to the user in Chinese (the service's own message goes to standard error).
//
// A locked collection is unlocked through the service's own prompt, as other desktop programs
// do: the operation waits while the service asks the user for the keyring's password. When
// the user dismisses that prompt, or the service has no way to show one, the collection is
// reported locked, and no later operation of this keychain asks again; the user unlocks the
// keyring elsewhere (or answers the prompt at the next start). A service that does not answer
// within the time limit is not asked again either, so that a start on such a desktop waits
// once, not for every item. Likewise, on a desktop without any default collection, adding the
// first item lets the service ask for the new keyring's password.
#pragma once

#include "platform/keychain.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::int32_t kKeychainNotAvailable = -25291;
inline constexpr std::int32_t kKeychainInteractionNotAllowed = -25308;
// The running service did not take the item: too large for it, or refused in its own words.
inline constexpr std::int32_t kKeychainDataTooLarge = -25302;
inline constexpr std::int32_t kKeychainWriteRefused = -25293;
// The largest value sent to the service. D-Bus carries no array of 64 MiB or more, and a
// message that holds one ends the whole bus connection; a real item is a few hundred KB.
inline constexpr std::size_t kSecretServiceMaxValueBytes = 32u << 20;

class SecretServiceKeychain final : public Keychain {
 public:
  struct Options {
    // The value of the "service" attribute of every item.
    std::string service = std::string(kKeychainService);
    // A collection alias, or a collection's D-Bus object path (beginning with "/").
    std::string collection = "default";
    // Upper bound of one whole operation when the service does not answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    // Upper bound while the service asks the user for a password.
    std::chrono::milliseconds prompt_timeout = std::chrono::minutes(2);
    // Whether a locked collection is unlocked through the service's prompt.
    bool unlock_prompt = true;
  };

  SecretServiceKeychain();
  explicit SecretServiceKeychain(Options options);

  std::int32_t add(std::string_view name, std::span<const std::uint8_t> value) override;
  std::int32_t update(std::string_view name, std::span<const std::uint8_t> value) override;
  std::int32_t copy_matching(std::string_view name, std::vector<std::uint8_t>& out) override;
  std::int32_t remove(std::string_view name) override;
  std::optional<std::string> error_message(std::int32_t status) override;

  struct Operation;

 private:
  std::int32_t finish(Operation& op, std::int32_t status);
  // kKeychainDataTooLarge, with its text, for a value of `bytes` that is not sent.
  std::int32_t refuse_too_large(std::size_t bytes);

  Options options_;
  // One operation at a time, so that the existence check of add() and its creation are not
  // interleaved with another operation of this program.
  std::mutex operation_mutex_;
  // Set once the user dismissed the unlock prompt (or none could be shown).
  bool unlock_declined_ = false;
  // Set once the service left a call unanswered: later operations fail at once.
  bool service_silent_ = false;
  std::mutex messages_mutex_;
  std::map<std::int32_t, std::string> messages_;
};

}  // namespace velmora
