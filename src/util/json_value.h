// Copying and showing JSON values that outside services returned.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The compact text of a value (no white space), any invalid UTF-8 in its strings replaced by
// U+FFFD rather than thrown at: the one form of every JSON text we send or store.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// A deep copy: non-finite floats become null, object members ordered by name.
nlohmann::json convert_json_value(const nlohmann::json& value);
nlohmann::json make_json_array(const std::vector<nlohmann::json>& values);
std::optional<nlohmann::json> clone_optional_json(const nlohmann::json* value);
// A string's content, "true"/"false", an integer's digits, a float's shortest round-trip
// form; null, arrays, objects and an absent value give "".
std::string render_json_value_text(const nlohmann::json* value);
inline std::string render_json_value_text(const nlohmann::json& value) {
  return render_json_value_text(&value);
}

// The member `key` of an object, or null when `value` is no object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
// The first of `keys` that the object has (whatever its value), or null.
const nlohmann::json* first_json_member(const nlohmann::json& value,
                                        std::initializer_list<std::string_view> keys);

}  // namespace velmora
