// Text helpers of the conversation backup and restore.
#pragma once

#include "util/json_depth.h"
#include "util/unicode_text.h"  // to_utf8_lossy, for the file names it reports

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// base + round(done / total * span), the division first in double precision, halves away from
// zero, the rounded value clamped to 0..4294967295 before base is added.
std::uint32_t progress_percent(std::uint32_t base,
                               std::size_t done,
                               std::size_t total,
                               double span);

// The system's text of a failed file operation; for a full disk (or a used-up quota) the words
// that say so first, the system's text after them in brackets.
std::string storage_failure_text(int error_number);

// "JSON 嵌套超过 256 层：{what}".
std::string json_too_deep_text(std::string_view what);

// Parses JSON text whose nesting is at most kMaxJsonDepth; the error says what was wrong.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                                            std::string_view what);

}  // namespace velmora
