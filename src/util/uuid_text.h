// Fresh random (version 4) UUIDs as text.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// A new random UUID in its 36-character form, small hexadecimal digits and four hyphens
// ("1b4e28ba-2fa1-11d2-883f-0016d3cca427"). Safe to call from any thread.
std::string new_uuid_text();

// True for a text in exactly the form new_uuid_text gives: 36 characters, small hexadecimal
// digits with hyphens at places 8, 13, 18 and 23 (counted from 0). The names of the program's
// own scratch files carry one, and this tells them from anybody else's.
bool is_uuid_text(std::string_view text);

}  // namespace velmora
