// The nesting depth of JSON text, counted before the text is parsed: whatever walks a parsed
// value (copying, printing, comparing, destroying) recurses once per level, so text from a peer
// is refused when it nests deeper than it may.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora {

// The deepest nesting of arrays and objects accepted in JSON from outside the program.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The nesting depth of arrays and objects in JSON text, counted without parsing it (brackets
// inside strings do not count); stops counting once `limit` is passed.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The text as JSON; nothing when it is not JSON (a raw NUL byte anywhere included) or nests
// deeper than `limit`.
std::optional<nlohmann::json> parse_json_within_depth(std::string_view text,
                                                      std::size_t limit = kMaxJsonDepth);

}  // namespace velmora
