// The keychain as the four item operations of the macOS Security framework, with its status
// codes. Items are generic passwords of one service; an item's account is its name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::int32_t kKeychainSuccess = 0;
inline constexpr std::int32_t kKeychainDuplicateItem = -25299;
inline constexpr std::int32_t kKeychainItemNotFound = -25300;
inline constexpr std::int32_t kKeychainParamError = -50;

inline constexpr std::string_view kKeychainService = "top.halvorin.velmora";

// The Security framework's own message for the statuses above; none for any other.
std::optional<std::string> keychain_status_message(std::int32_t status);

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds a new item; kKeychainDuplicateItem when one of that name exists.
  virtual std::int32_t add(std::string_view name, std::span<const std::uint8_t> value) = 0;
  // Replaces the value of an existing item; kKeychainItemNotFound when there is none.
  virtual std::int32_t update(std::string_view name, std::span<const std::uint8_t> value) = 0;
  // Copies an item's value into `out`.
  virtual std::int32_t copy_matching(std::string_view name, std::vector<std::uint8_t>& out) = 0;
  virtual std::int32_t remove(std::string_view name) = 0;
  // The system's message for a status, when it has one.
  virtual std::optional<std::string> error_message(std::int32_t status) = 0;
};

// Items in memory, for unit tests. A status can be forced for every operation.
class MemoryKeychain final : public Keychain {
 public:
  std::int32_t add(std::string_view name, std::span<const std::uint8_t> value) override;
  std::int32_t update(std::string_view name, std::span<const std::uint8_t> value) override;
  std::int32_t copy_matching(std::string_view name, std::vector<std::uint8_t>& out) override;
  std::int32_t remove(std::string_view name) override;
  std::optional<std::string> error_message(std::int32_t status) override;

  void fail_with(std::optional<std::int32_t> status);
  std::optional<std::vector<std::uint8_t>> item(std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> items_;
  std::optional<std::int32_t> failure_;
};

}  // namespace velmora
