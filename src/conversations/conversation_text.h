// Text helpers of the conversation backup and restore.
#pragma once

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

// The deepest nesting of arrays and objects accepted in JSON read from a backup archive or from
// one of Codex's files. Deeper text is refused before it is parsed, so that nothing that walks
// a parsed value (copying, printing, comparing) recurses further than this.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The nesting depth of arrays and objects in JSON text, counted without parsing it (brackets
// inside strings do not count); stops counting once `limit` is passed.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// "JSON 嵌套超过 256 层：{what}".
std::string json_too_deep_text(std::string_view what);

// Parses JSON text whose nesting is at most kMaxJsonDepth; the error says what was wrong.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                              std::string_view what);

}  // namespace velmora
