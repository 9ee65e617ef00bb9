#include "conversations/conversation_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

std::uint32_t progress_percent(std::uint32_t base,
                               std::size_t done,
                               std::size_t total,
                               double span) {
  double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
  double rounded = std::round(fraction * span);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (!(rounded >= 0.0))
    rounded = 0.0;
  if (rounded > kMax)
    rounded = kMax;
  return base + static_cast<std::uint32_t>(rounded);
}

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

std::string json_too_deep_text(std::string_view what) {
  return "JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层：" + std::string(what);
}

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                              std::string_view what) {
  if (json_nesting_depth(text) > kMaxJsonDepth)
    return std::unexpected(json_too_deep_text(what));
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded())
    return std::unexpected("JSON 无法解析：" + std::string(what));
  return value;
}

}  // namespace velmora
