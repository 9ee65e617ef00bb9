#include "platform/keychain.h"

namespace velmora {

std::int32_t MemoryKeychain::add(std::string_view name, std::span<const std::uint8_t> value) {
  std::lock_guard lk(mutex_);
  if (failure_)
    return *failure_;
  if (items_.find(name) != items_.end())
    return kKeychainDuplicateItem;
  items_.emplace(std::string(name), std::vector<std::uint8_t>(value.begin(), value.end()));
  return kKeychainSuccess;
}

std::int32_t MemoryKeychain::update(std::string_view name, std::span<const std::uint8_t> value) {
  std::lock_guard lk(mutex_);
  if (failure_)
    return *failure_;
  auto it = items_.find(name);
  if (it == items_.end())
    return kKeychainItemNotFound;
  it->second.assign(value.begin(), value.end());
  return kKeychainSuccess;
}

std::int32_t MemoryKeychain::copy_matching(std::string_view name, std::vector<std::uint8_t>& out) {
  std::lock_guard lk(mutex_);
  if (failure_)
    return *failure_;
  auto it = items_.find(name);
  if (it == items_.end())
    return kKeychainItemNotFound;
  out = it->second;
  return kKeychainSuccess;
}

std::int32_t MemoryKeychain::remove(std::string_view name) {
  std::lock_guard lk(mutex_);
  if (failure_)
    return *failure_;
  return items_.erase(std::string(name)) ? kKeychainSuccess : kKeychainItemNotFound;
}

std::optional<std::string> MemoryKeychain::error_message(std::int32_t status) {
  return keychain_status_message(status);
}

void MemoryKeychain::fail_with(std::optional<std::int32_t> status) {
  std::lock_guard lk(mutex_);
  failure_ = status;
}

std::optional<std::vector<std::uint8_t>> MemoryKeychain::item(std::string_view name) {
  std::lock_guard lk(mutex_);
  auto it = items_.find(name);
  if (it == items_.end())
    return std::nullopt;
  return it->second;
}

}  // namespace velmora
