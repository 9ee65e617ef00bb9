#include "util/json_value.h"

#include <cmath>
#include <cstdint>

namespace velmora {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json convert_json_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return nullptr;
    case T::boolean:
      return value.get<bool>();
    case T::string:
      return value.get<std::string>();
    case T::number_integer: {
      // As a JSON text re-read would give: a non-negative integer is unsigned.
      std::int64_t n = value.get<std::int64_t>();
      if (n >= 0)
        return static_cast<std::uint64_t>(n);
      return n;
    }
    case T::number_unsigned:
      return value.get<std::uint64_t>();
    case T::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d))
        return nullptr;
      return d;
    }
    case T::array: {
      std::vector<nlohmann::json> items(value.begin(), value.end());
      return make_json_array(items);
    }
    case T::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = convert_json_value(it.value());
      return out;
    }
    case T::binary:
      return nullptr;
  }
  return nullptr;
}

nlohmann::json make_json_array(const std::vector<nlohmann::json>& values) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : values)
    out.push_back(convert_json_value(v));
  return out;
}

std::optional<nlohmann::json> clone_optional_json(const nlohmann::json* value) {
  if (!value)
    return std::nullopt;
  return convert_json_value(*value);
}

std::string render_json_value_text(const nlohmann::json* value) {
  if (!value)
    return {};
  using T = nlohmann::json::value_t;
  switch (value->type()) {
    case T::string:
      return value->get<std::string>();
    case T::boolean:
      return value->get<bool>() ? "true" : "false";
    case T::number_integer:
      return std::to_string(value->get<std::int64_t>());
    case T::number_unsigned:
      return std::to_string(value->get<std::uint64_t>());
    case T::number_float: {
      double d = value->get<double>();
      if (!std::isfinite(d))
        return {};
      return nlohmann::json(d).dump();
    }
    default:
      return {};
  }
}

const nlohmann::json* first_json_member(const nlohmann::json& value,
                                        std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const nlohmann::json* member = json_member(value, key))
      return member;
  }
  return nullptr;
}

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  auto it = value.find(key);
  if (it == value.end())
    return nullptr;
  return &*it;
}

}  // namespace velmora
