// Unicode-aware text routines: White_Space trimming and full lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one for each maximal
// ill-formed subpart, as the Unicode standard recommends: outside texts (program output, a
// server's reply, a file name) may carry any bytes.
std::string to_utf8_lossy(std::string_view bytes);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
// Equal but for the letter case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text with its ASCII capital letters made small; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Lower case by the full Unicode rules (one character may become several, final sigma).
std::string to_lower_full(std::string_view text);

}  // namespace velmora
