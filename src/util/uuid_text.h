// Fresh random (version 4) UUIDs as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A new random UUID in its 36-character form, small hexadecimal digits and four hyphens
// ("1b4e28ba-2fa1-11d2-883f-0016d3cca427"). Safe to call from any thread.
std::string new_uuid_text();

// True for a text in exactly the form new_uuid_text gives: 36 characters, small hexadecimal
// digits with hyphens at places 8, 13, 18 and 23 (counted from 0). The names of the program's
// own scratch files carry one, and this tells them from anybody else's. Codex writes its thread
// ids in the same form, in its files and its file names.
bool is_uuid_text(std::string_view text);

// The form above of a UUID written with its hyphens in place and its digits in either letter
// case ("0199A1B2-C3D4-…" gives "0199a1b2-c3d4-…"); none for any other text. The page may send
// a thread id in capitals.
std::optional<std::string> read_uuid_text_any_case(std::string_view text);

// The form above of a UUID in any spelling a UUID parser such as Codex's reads: hyphenated, as
// 32 digits without hyphens, in braces ("{…}", hyphenated) or after "urn:uuid:" (the prefix in
// any case, hyphenated), the digits in either letter case; none for any other text.
std::optional<std::string> read_uuid_text_any_spelling(std::string_view text);

}  // namespace velmora
