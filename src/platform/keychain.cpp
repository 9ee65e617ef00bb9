#include "platform/keychain.h"

namespace velmora {

std::optional<std::string> keychain_status_message(std::int32_t status) {
  switch (status) {
    case kKeychainDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kKeychainItemNotFound:
      return "The specified item could not be found in the keychain.";
    case kKeychainParamError:
      return "One or more parameters passed to a function were not valid.";
    default:
      return std::nullopt;
  }
}

}  // namespace velmora
