#include "util/json_depth.h"

namespace velmora {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit)
            return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0)
          --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::optional<nlohmann::json> parse_json_within_depth(std::string_view text, std::size_t limit) {
  if (json_nesting_depth(text, limit) > limit)
    return std::nullopt;
  // The parser takes a NUL byte for the end of the text, so "{}\0junk" would read as "{}". JSON
  // has no place for a raw NUL (inside a string it must be escaped): the text is malformed.
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

}  // namespace velmora
