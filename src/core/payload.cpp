#include "core/payload.h"

#include "core/settings.h"
#include "util/json_value.h"

#include <limits>

namespace velmora {

std::string read_payload_string(const nlohmann::json& payload,
                                std::string_view member,
                                std::string_view default_text) {
  const nlohmann::json* value = json_member(payload, member);
  if (value && value->is_string())
    return value->get_ref<const std::string&>();
  return std::string(default_text);
}

namespace {

// One optional sign, then one or more ASCII digits and nothing else; 0 when out of range.
std::int64_t parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return 0;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10)
      return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative)
    return static_cast<std::int64_t>(magnitude);
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return static_cast<std::int64_t>(~magnitude + 1);
}

}  // namespace

std::int64_t parse_json_i64(const nlohmann::json* value) {
  if (!value)
    return 0;
  switch (value->type()) {
    case nlohmann::json::value_t::number_integer:
      return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto n = value->get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return 0;
      return static_cast<std::int64_t>(n);
    }
    case nlohmann::json::value_t::string:
      return parse_decimal_i64(value->get_ref<const std::string&>());
    default:
      return 0;  // floats (also 5.0), null, booleans, arrays, objects
  }
}

bool read_payload_bool(const nlohmann::json& payload, std::string_view member) {
  const nlohmann::json* value = json_member(payload, member);
  return value && value->is_boolean() && value->get<bool>();
}

std::uint16_t read_payload_debug_port(const nlohmann::json& payload, std::uint16_t current) {
  std::int64_t requested = current;
  if (const nlohmann::json* member = json_member(payload, "debugPort");
      member && member->is_number_integer()) {
    if (member->is_number_unsigned()) {
      // Any value past the port range is as far out of it as -1.
      const auto value = member->get<std::uint64_t>();
      requested = value > 65535 ? -1 : static_cast<std::int64_t>(value);
    } else {
      requested = member->get<std::int64_t>();
    }
  }
  return usable_debug_port(requested);
}

std::uint16_t read_start_debug_port(const nlohmann::json& payload, std::uint16_t current) {
  std::int64_t requested = current;
  if (const nlohmann::json* member = json_member(payload, "debugPort");
      member && member->is_number_integer()) {
    if (!member->is_number_unsigned())
      requested = member->get<std::int64_t>();
    else if (const auto value = member->get<std::uint64_t>();
             value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      requested = static_cast<std::int64_t>(value);
  }
  return usable_debug_port(requested);
}

}  // namespace velmora
