#include "core/codex_paths.h"

#include "util/uuid_text.h"

#include <algorithm>

namespace velmora {

std::optional<RolloutName> parse_rollout_file_name(std::string_view name) {
  constexpr std::size_t kDateLength = 11;  // "YYYY-MM-DDT"
  if (!name.starts_with(kCodexRolloutPrefix) ||
      name.size() < kCodexRolloutPrefix.size() + kDateLength)
    return std::nullopt;
  const std::string_view date = name.substr(kCodexRolloutPrefix.size(), kDateLength);
  RolloutName parts{date.substr(0, 4), date.substr(5, 2), date.substr(8, 2), std::nullopt};
  auto digits = [](std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (date[4] != '-' || date[7] != '-' || date[10] != 'T' || !digits(parts.year) ||
      !digits(parts.month) || !digits(parts.day))
    return std::nullopt;
  auto value = [](std::string_view two) { return (two[0] - '0') * 10 + (two[1] - '0'); };
  const int month = value(parts.month), day = value(parts.day);
  if (month < 1 || month > 12 || day < 1 || day > 31)
    return std::nullopt;
  // "-{uuid}" after the time, then the extension.
  constexpr std::size_t kId = 36;
  const std::size_t id_at = kCodexRolloutPrefix.size() + kCodexRolloutTimeLength + 1;
  if (name.size() >= id_at + kId && name[id_at - 1] == '-' &&
      is_uuid_text(name.substr(id_at, kId)) &&
      name.substr(id_at + kId).starts_with(kCodexRolloutExtension))
    parts.thread_id = name.substr(id_at, kId);
  return parts;
}

}  // namespace velmora
