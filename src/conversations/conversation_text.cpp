#include "conversations/conversation_text.h"

#include "util/file_helpers.h"
#include "util/user_message.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace velmora {

std::string storage_failure_text(int error_number) {
  if (error_number == ENOSPC || error_number == EDQUOT)
    return std::string(kDiskFullText) + "（" + io_error_text(error_number) + "）";
  return io_error_text(error_number);
}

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
