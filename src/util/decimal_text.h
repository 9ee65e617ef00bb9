// Reading decimal numbers written as text.
#pragma once

#include <optional>
#include <string_view>

namespace velmora {

// A decimal floating-point text: optional sign, digits with an optional fraction, an optional
// exponent; or the words for infinity and not-a-number (any case). No blanks. A value beyond
// the range of double reads as infinity, one below it as zero, each with its sign.
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace velmora
