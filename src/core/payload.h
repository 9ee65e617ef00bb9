// Reading the members of an action's payload. Every branch of the dispatcher reads its
// arguments through these rules, so that a missing or mistyped member never fails an action.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The member when the payload is an object and the member is a JSON string, exactly as sent
// (the empty string counts); the default otherwise (not an object, absent, null, a number, a
// boolean, an array, an object).
std::string read_payload_string(const nlohmann::json& payload,
                                std::string_view member,
                                std::string_view default_text);

// A lenient signed 64-bit count. `value` is the member, null when absent. A JSON integer in the
// signed 64-bit range gives itself; a decimal text ("12", "+12", "-12": one optional sign, then
// ASCII digits only) in range gives its value; everything else gives 0 (floats such as 5.0,
// integers above 9223372036854775807, blanks, points, a sign alone, null, booleans, arrays,
// objects).
std::int64_t parse_json_i64(const nlohmann::json* value);

// The "debugPort" member as the port a sign-in stores: a JSON integer of any size goes through
// usable_debug_port (core/settings.h), so one outside 1024..65535 (negative, 0, 65536, beyond the
// signed 64-bit range) gives kDefaultDebugPort; anything else (absent, a text, a float however
// round, null, a payload that is no object) leaves `current`, which then goes through the same
// rule.
std::uint16_t read_payload_debug_port(const nlohmann::json& payload, std::uint16_t current);

// The port a start of Codex asks for: read strictly, a JSON integer that fits a signed 64-bit
// number goes through usable_debug_port; anything else, an integer beyond the signed range
// included, leaves `current`, which then goes through the same rule.
std::uint16_t read_start_debug_port(const nlohmann::json& payload, std::uint16_t current);

// The member when it is a JSON boolean; false otherwise (absent, the text "true", 1).
bool read_payload_bool(const nlohmann::json& payload, std::string_view member);

}  // namespace velmora
